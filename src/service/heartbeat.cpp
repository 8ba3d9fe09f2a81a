// SPDX-License-Identifier: MIT
#include "heartbeat.hpp"

#include <algorithm>

#include "clock.hpp"
#include "notify.hpp"
#include "stats.hpp"

namespace ramblet {

namespace {

// The status changes at most this often, so a flood does not become a flood of messages.
constexpr std::int64_t statusEvery = nanosPerSecond;

// A message that does not get through is not retried: the next one is due soon, and a watchdog
// that misses them restarts the service, which is what it is for.
void sendStatus(const TrafficCounts& counts) { [[maybe_unused]] const auto sent = notifyStatus(statusLine(counts)); }

}  // namespace

Heartbeat startHeartbeat() {
    Heartbeat heartbeat;
    heartbeat.active = notifying();
    if (!heartbeat.active) return heartbeat;
    std::int64_t wakeEvery = statusEvery;
    if (const auto interval = watchdogInterval()) {
        // Beyond a day the watchdog changes nothing; the cap keeps the arithmetic in range.
        const std::int64_t period = std::min<std::int64_t>(interval->count(), 86'400'000'000) * 1000;
        heartbeat.watchdogEvery = std::max<std::int64_t>(period / 2, 1000);
        // A datagram restarts the wait, so a ping can come up to one wake-up late: waking every
        // quarter period keeps the longest gap at three quarters of it.
        wakeEvery = std::min(wakeEvery, std::max<std::int64_t>(period / 4, 1000));
    }
    heartbeat.wakeEvery = wakeEvery;
    sendStatus(heartbeat.lastStatus);
    beatNow(heartbeat);
    return heartbeat;
}

void beatNow(Heartbeat& heartbeat) {
    const std::int64_t now = clockNanos(CLOCK_MONOTONIC);
    if (heartbeat.watchdogEvery && now >= heartbeat.nextWatchdog) {
        [[maybe_unused]] const auto sent = notifyWatchdog();
        heartbeat.nextWatchdog = now + heartbeat.watchdogEvery;
    }
    if (now < heartbeat.nextStatus) return;
    const TrafficCounts counts = readCounts();
    if (counts == heartbeat.lastStatus) return;
    sendStatus(counts);
    heartbeat.lastStatus = counts;
    heartbeat.nextStatus = now + statusEvery;
}

}  // namespace ramblet
