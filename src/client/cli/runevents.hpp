// SPDX-License-Identifier: MIT
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "freshverdict.hpp"
#include "jsonlines.hpp"
#include "pingargs.hpp"
#include "probeloop.hpp"
#include "runplan.hpp"

namespace ramblet {

// What a run tells as it goes, target by target and flow by flow, as the command line asks
// (lines, json-lines, nothing but the summary), and what the front end keeps of it: the pinned
// flow against the fresh ports.
struct RunListening {
    const PingSettings& settings;
    const RunPlan& plan;
    // A run of many targets or flows: lines name the target and flow they concern.
    bool many = false;
    bool several = false;  // several targets (those unresolved counted): errors name their target
    std::vector<std::string> peers;      // endpointText of each target
    std::vector<std::string> addresses;  // ipText of each target
    std::vector<std::optional<FreshWatch>> fresh;  // per target, with --fresh
    std::vector<std::vector<EventFlow>> flows;     // per target and flow
    // Per target with -C: each probe's round trip, in nanoseconds, noRoundTrip while it has none.
    std::vector<std::vector<std::int64_t>> roundTrips;
};

// What `plan`, a run of the command line `settings`, tells as it goes.
RunListening listenTo(const PingSettings& settings, const RunPlan& plan, bool many, bool several);

// Who hears of each target and flow of the run: SIGQUIT asks for the running figures (on stderr,
// in any format, as ping answers it) from when the run starts.
EventsFor eventsOf(RunListening& listening);

}  // namespace ramblet
