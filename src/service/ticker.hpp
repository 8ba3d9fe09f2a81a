// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <functional>
#include <optional>

namespace ramblet {

using SteadyClock = std::chrono::steady_clock;

// The first tick on the grid start + k * period that lies after `now`: ticks missed while the
// caller was busy are dropped, never made up in a burst.
SteadyClock::time_point nextTickAfter(SteadyClock::time_point start, SteadyClock::duration period,
                                      SteadyClock::time_point now);

// Calls `onTick` once a period, the first time one period after the start; `ticks` bounds the
// number of calls, none bounds nothing.
void tickEvery(SteadyClock::duration period, const std::function<void()>& onTick,
               std::optional<long> ticks = std::nullopt);

}  // namespace ramblet
