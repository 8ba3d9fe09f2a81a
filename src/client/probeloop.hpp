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

// Probes `target` through `fd`, a socket connected to it, as `settings` ask (count, interval,
// wait, deadline, size) until done or interrupted, telling each outcome to `events`.
ProbeRunResult runProbes(int fd, const ProbeTarget& target, const PingSettings& settings, ProbeEvents events);

}  // namespace ramblet
