// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netaddr.hpp"

namespace ramblet {

// What one run of probes is: made by a front end (the command line, the probe endpoint's query),
// carried out by the probe loop, shown by the reports. Nothing below the front ends sees how it
// was asked for.

// One target: as the user typed it (or a file or a prefix gave it), and the address probed.
struct RunTarget {
    std::string typed;
    Endpoint peer;
};

// How probes leave: one socket connected to the run's one target and flow, or sockets shared by
// every target, one per flow and family and unconnected, with replies routed by their address.
// The fresh side of a --fresh run opens a socket per probe either way.
enum class SocketChoice { connected, perFlow };

// When probes go: on a fixed grid from the start, the first `preload` at once; as a flood paced by
// its replies (the next when the last one's reply is in, or floodFallbackNanos after it); or each
// target's probes spread evenly over the interval, which stretches so that the run never goes
// faster than `rate`.
enum class Pacing { grid, byReplies, spread };

// What a tally keeps: every probe of the last 65,536 and percentiles within 0.2 %; or a window
// sized from the wait and the interval and percentiles within 1/64, in a size per target and flow
// bounded however long the run.
enum class TallyForm { exact, compact };

// How the probe sockets are set up.
struct SocketOptions {
    std::string source;  // an address or an interface name, as asked; empty: the kernel's choice
    std::string sourceAddress;  // `source` when it is an address
    std::string interfaceName;  // `source` when it is an interface
    std::optional<int> ttl;
    std::optional<int> tos;  // the DSCP/ECN byte (traffic class over IPv6)
    std::optional<std::uint16_t> sourcePort;  // the first flow's; flow i leaves from it + i
};

// When a probe counts as a success (probe_success): a reply came, the loss is at most maxLoss (a
// share, 0..1), and, when set, the mean round trip is at most maxRoundTrip.
struct ProbeConditions {
    double maxLoss = 1.0;
    std::optional<std::chrono::nanoseconds> maxRoundTrip;
};

// The address family asked for: any, or one alone.
enum class FamilyAsked { any, ipv4, ipv6 };

struct RunPlan {
    std::vector<RunTarget> targets;
    int flows = 1;       // source ports per target, taken in turn
    bool fresh = false;  // one pinned flow against a new source port for every other probe
    SocketChoice sockets = SocketChoice::connected;
    Pacing pacing = Pacing::grid;
    TallyForm tally = TallyForm::exact;
    std::int64_t count = 0;  // probes per target; 0: until stopped
    bool untilAnswered = false;  // a target's probes stop at its first answer (count: the most tries)
    std::int64_t interval = 1'000'000'000;  // nanoseconds between one target's probes
    std::int64_t wait = 1'000'000'000;      // how long a reply may take
    std::int64_t deadline = 0;              // 0: none
    std::int64_t preload = 0;               // with the grid: probes sent at once at the start
    double rate = 0;  // probes per second over all targets of a run of several; 0: no cap
    std::size_t size = 64;  // payload bytes
    SocketOptions socket;
    ProbeConditions conditions;
    // What the summary shows of how it was asked; the loop does not look at them.
    FamilyAsked family = FamilyAsked::any;
    bool flood = false;
};

}  // namespace ramblet
