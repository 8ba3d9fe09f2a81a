// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <string_view>

namespace ramblet {

// The longest interval, wait or deadline taken: what a person can still mean. Longer ones are a
// usage error rather than a clock sum that overflows.
inline constexpr std::chrono::nanoseconds longestDuration = std::chrono::hours(24 * 30);
inline constexpr std::string_view longestDurationText = "720h";

// The most source ports a target's probes take in turn, however a run is asked for (--flows, the
// probe endpoint's flows=): past that a target's tallies and sockets are no longer a small fixed
// cost.
inline constexpr int mostFlows = 64;

}  // namespace ramblet
