// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>

namespace ramblet {

inline constexpr std::chrono::seconds statsPeriod{60};

// One debug line with the totals since start and the time of the latest datagram.
void logStatsSummary();

// The reporter task: a summary every minute, for the life of the process.
[[noreturn]] void reportStats();

}  // namespace ramblet
