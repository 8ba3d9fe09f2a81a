// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

#include "exchange.hpp"
#include "pingargs.hpp"
#include "pingtally.hpp"
#include "probeevents.hpp"

namespace ramblet {

// What a ping run counted, and how long it took.
struct ProbeRunResult {
    PingTally tally;
    std::int64_t elapsedNanos = 0;
};

// A flood without an interval of its own sends the next probe when the last one's reply is in,
// or this long after it, whichever comes first.
inline constexpr std::int64_t floodFallbackNanos = 10'000'000;

// Whether the run is a flood paced by its replies: -f at no interval, which is what -f alone
// means (an interval given keeps its pace, flood or not).
bool pacedByReplies(const PingSettings& settings);

// Probes `target` through `fd`, a socket connected to it, as `settings` ask (count, interval or
// flood, preload, wait, deadline, size) until done or interrupted, telling each outcome to
// `events`: probes whose wait runs out, and the tally when SIGQUIT asks for it, between waits.
ProbeRunResult runProbes(int fd, const ProbeTarget& target, const PingSettings& settings, ProbeEvents events);

}  // namespace ramblet
