// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

#include "pingargs.hpp"
#include "pingtally.hpp"
#include "probeevents.hpp"

namespace ramblet {

// At most this many datagrams are taken per wake-up before the clock and Ctrl-C are looked at
// again and the next probe is due; a flood of replies cannot hold the run past its deadline.
inline constexpr int drainBudget = 64;

// Probes the peer of the connected socket `fd` as `settings` ask (count, interval, wait,
// deadline, size) until done or interrupted, reporting through `events`; returns the tally.
PingTally runProbes(int fd, const PingSettings& settings, std::uint32_t stream, const ProbeEvents& events);

}  // namespace ramblet

