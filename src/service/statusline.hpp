// SPDX-License-Identifier: MIT
#pragma once
#include <string>

#include "stats.hpp"

namespace ramblet {

// The traffic figures in one short line of fixed form, for the service manager's status:
// "received 12 (3456 B), answered 11, not answered 1, send failures 0, dropped by host 0".
std::string statusLine(const TrafficCounts& counts);

}  // namespace ramblet
