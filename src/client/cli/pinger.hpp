// SPDX-License-Identifier: MIT
#pragma once
#include <string_view>

#include "pingargs.hpp"

namespace ramblet {

// The command-line front end: resolves the target, probes it (or searches for the largest
// payload) and prints what it saw in the format asked. Returns the exit status: 0 when any probe
// was answered (the search finished), 1 when none was (or it did not), 2 for a payload the
// resolved family cannot carry. A run of several targets or flows goes to runFleetPing.
int runPing(const PingSettings& settings);

}  // namespace ramblet
