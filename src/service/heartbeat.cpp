// SPDX-License-Identifier: MIT
#include "heartbeat.hpp"

#include <algorithm>
#include <chrono>

#include "clock.hpp"
#include "notify.hpp"
#include "stats.hpp"
#include "statusline.hpp"

namespace ramblet {

namespace {

// The status changes at most this often, so a flood does not become a flood of messages.
constexpr std::int64_t statusEvery = nanosPerSecond;
constexpr std::int64_t retryAfter = nanosPerSecond / 1000;

}  // namespace

Heartbeat startHeartbeat() {
    Heartbeat heartbeat;
    heartbeat.active = notifying();
    if (!heartbeat.active) return heartbeat;
    std::int64_t wakeEvery = statusEvery;
    if (const auto interval = watchdogInterval()) {
        // At most a day (the notifier caps it), so the sums with clock readings stay in range.
        const std::int64_t period = std::chrono::nanoseconds(*interval).count();
        heartbeat.watchdogEvery = std::max<std::int64_t>(period / 2, 1000);
        // A datagram restarts the wait, so a ping can come up to one wake-up late: waking every
        // quarter period keeps the longest gap at three quarters of it.
        wakeEvery = std::min(wakeEvery, std::max<std::int64_t>(period / 4, 1000));
    }
    heartbeat.wakeEvery = wakeEvery;
    beatNow(heartbeat);
    return heartbeat;
}

// A message that does not get through (the manager's queue is full) is tried again at the first
// beat after `retryAfter`: only one that was sent moves the schedule on, and a manager that does
// not read costs the loop a thousand failed sends a second at most, not one per batch. An idle
// loop beats every `wakeEvery`, a quarter of the watchdog period, so a ping that failed once is
// still tried again well within the period.
void beatNow(Heartbeat& heartbeat) {
    const std::int64_t now = clockNanos(CLOCK_MONOTONIC);
    bool tried = false;
    if (heartbeat.watchdogEvery && now >= heartbeat.nextWatchdog) {
        tried = true;
        heartbeat.nextWatchdog = now + (notifyWatchdog() ? heartbeat.watchdogEvery : retryAfter);
    }
    if (now >= heartbeat.nextStatus) {
        const TrafficCounts counts = readCounts();
        if (counts != heartbeat.sentStatus) {
            tried = true;
            const bool sent = notifyStatus(statusLine(counts)).has_value();
            if (sent) heartbeat.sentStatus = counts;
            heartbeat.nextStatus = now + (sent ? statusEvery : retryAfter);
        }
    }
    // READY=1 rides on the messages above; alone only when none was due.
    if (readyPending() && !tried && now >= heartbeat.nextReady && !notifyReady()) heartbeat.nextReady = now + retryAfter;
}

}  // namespace ramblet
