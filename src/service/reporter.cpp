// SPDX-License-Identifier: MIT
#include "reporter.hpp"

#include <cstdlib>

#include "clock.hpp"
#include "log.hpp"
#include "stats.hpp"
#include "ticker.hpp"
#include "timetext.hpp"

namespace ramblet {

void logStatsSummary() {
    const std::int64_t packets = statsData.packetsReceived.load(std::memory_order_relaxed);
    const std::int64_t bytes = statsData.bytesReceived.load(std::memory_order_relaxed);
    const std::int64_t last = statsData.lastReceived.load(std::memory_order_relaxed);
    // stats::never means nothing has been received yet. Otherwise the nanosecond reading is cut to
    // whole seconds for the RFC 3339 text.
    const std::string lastText = last == stats::never ? zeroTimeText : rfc3339(last / nanosPerSecond);
    // Each counter is loaded separately and relaxed, so one summary may combine values from
    // slightly different moments.
    debugLog("Statistics summary - Total packets: %d, Total bytes: %d, Last activity: %v", packets, bytes, lastText);
}

void reportStats() {
    tickEvery(statsPeriod, logStatsSummary);
    std::abort();  // unreachable: the ticker has no end
}

}  // namespace ramblet
