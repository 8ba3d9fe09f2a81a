// SPDX-License-Identifier: MIT
#pragma once
#include <vector>

#include "pingargs.hpp"
#include "probesocket.hpp"
#include "runplan.hpp"
#include "summary.hpp"

namespace ramblet {

// The address family the command line asks for: -4 or -6, or a source address given with -I,
// which decides it as they would; AF_UNSPEC for any.
int familyAsked(const PingSettings& settings);

// The socket setup the command line asks for: -I (an address or an interface by its form),
// --source-port, -t, -Q, and, for the MTU search, datagrams kept whole.
ProbeSocketSetup commandSocketSetup(const PingSettings& settings);

// The run the command line asks for over `targets` (resolved, in order): every setting the probe
// loop and the reports need, and how the loop carries it out. A command line that names targets
// in a list (several, a file, a prefix, every address of a name, flows) is a run of many targets
// even when the list holds one, so that the same command always prints in the same shape.
RunPlan commandPlan(const PingSettings& settings, std::vector<RunTarget> targets);

// How the command line's run is shown: a target list (several typed, --file, -g, -m) as several
// targets whatever their number; one target typed alone as ping shows it, with its flows under
// --flows or --fresh.
RunShape commandShape(const PingSettings& settings);

}  // namespace ramblet
