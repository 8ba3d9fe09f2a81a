// SPDX-License-Identifier: MIT
#include "reporter.hpp"

#include <thread>

#include "stats.hpp"
#include "log.hpp"
#include "timetext.hpp"

namespace ramblet {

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
        next = nextTickAfter(start, period, SteadyClock::now());
    }
}

void logStatsSummary() {
    const std::int64_t packets = statsData.packetsReceived.load(std::memory_order_relaxed);
    const std::int64_t bytes = statsData.bytesReceived.load(std::memory_order_relaxed);
    const std::int64_t last = statsData.lastReceived.load(std::memory_order_relaxed);
    const std::string lastText = last == stats::never ? zeroTimeText : rfc3339(last / 1'000'000'000);
    debugLog("Statistics summary - Total packets: %d, Total bytes: %d, Last activity: %v", packets, bytes, lastText);
}

void reportStats() {
    tickEvery(statsPeriod, logStatsSummary);
    std::abort();  // unreachable: the ticker has no end
}

}  // namespace ramblet
