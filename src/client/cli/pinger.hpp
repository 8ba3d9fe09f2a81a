// SPDX-License-Identifier: MIT
#pragma once
#include <string_view>

#include "pingargs.hpp"

namespace ramblet {

// The command-line front end: reads and resolves the targets, probes them (or searches for the
// largest payload, or serves the probe endpoint) and prints what it saw in the format asked.
// Returns the exit status: 0 when every target answered as asked (the search finished), 1 when
// one did not, 2 for a usage error, a name that did not resolve or a setup the system refused.
int runPing(const PingSettings& settings);

}  // namespace ramblet
