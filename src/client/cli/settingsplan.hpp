// SPDX-License-Identifier: MIT
#pragma once
#include "pingargs.hpp"
#include "runplan.hpp"

namespace ramblet {

// What the command line asked for, as a run's plan tells it to the summary: the settings it
// shows, the flows, and whether the run's sockets are shared (a run of many targets or flows) or
// one connected socket. Its targets are left to the front end.
RunPlan planFromSettings(const PingSettings& settings);

}  // namespace ramblet
