// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

#include "pingargs.hpp"
#include "pingtally.hpp"
#include "probeevents.hpp"

namespace ramblet {

// Probes the peer of the connected socket `fd` as `settings` ask (count, interval, wait,
// deadline, size) until done or interrupted, reporting through `events`; returns the tally.
PingTally runProbes(int fd, const PingSettings& settings, std::uint32_t stream, const ProbeEvents& events);

}  // namespace ramblet
