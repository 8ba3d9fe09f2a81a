// SPDX-License-Identifier: MIT
#include "ticker.hpp"

#include <thread>

namespace ramblet {

// Whole periods elapsed, floored: a period of 60 s and now 150 s after start gives 2, so the next
// tick is at 180 s; now exactly 120 s also gives 180.
SteadyClock::time_point nextTickAfter(SteadyClock::time_point start, SteadyClock::duration period,
                                      SteadyClock::time_point now) {
    if (now < start) return start + period;
    return start + ((now - start) / period + 1) * period;
}

void tickEvery(SteadyClock::duration period, const std::function<void()>& onTick, std::optional<long> ticks) {
    const auto start = SteadyClock::now();
    auto next = start + period;
    for (long done = 0; !ticks || done < *ticks; ++done) {
        std::this_thread::sleep_until(next);
        onTick();
        // Measured after onTick returns, so a slow call skips the ticks it overran.
        next = nextTickAfter(start, period, SteadyClock::now());
    }
}

}  // namespace ramblet
