// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "pingtally.hpp"
#include "runplan.hpp"

namespace ramblet {

// What a run counted, as the probe loop hands it over: a tally per target and flow, and what the
// run alone holds.

// One flow of one target: the source port its probes left from (nothing when none was bound yet
// or, for the fresh side, many), and what was counted of it.
struct FlowResult {
    std::optional<std::uint16_t> sourcePort;
    PingTally tally;
    bool fresh = false;    // the fresh side of a --fresh run: every probe from a port of its own
};

struct TargetResult {
    RunTarget target;
    // One per flow, in the order of their source ports; with `fresh`: the pinned flow, then the
    // fresh side.
    std::vector<FlowResult> flows;
};

struct RunResult {
    std::vector<TargetResult> targets;  // in the order of the plan
    std::int64_t elapsedNanos = 0;
    // Datagrams that reached a shared socket from no target's address and port: no target's or
    // flow's, so the run alone holds them.
    std::uint64_t strays = 0;
    // Datagrams dropped for want of room by sockets that serve several targets: no one target's.
    std::uint64_t droppedByHost = 0;
};

}  // namespace ramblet
