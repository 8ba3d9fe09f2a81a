// SPDX-License-Identifier: MIT
#pragma once
#include "pingargs.hpp"

namespace ramblet {

// The front end of a run over several targets or flows: gathers the targets (command line,
// --file, -g), resolves them (every address with -m), probes each distinct address and port
// once, and prints what it saw in the format asked. Returns the exit status: 0 when every target
// answered, 1 when some did not, 2 when a name did not resolve (the others are still probed) or
// the run could not start.
int runFleetPing(const PingSettings& settings);

}  // namespace ramblet
