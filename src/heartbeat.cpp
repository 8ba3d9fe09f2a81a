// SPDX-License-Identifier: MIT
#include "heartbeat.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "clock.hpp"
#include "notify.hpp"
#include "stats.hpp"

namespace ramblet {

namespace {

constexpr std::int64_t nanosPerSecond = 1'000'000'000;
// The status changes at most this often, so a flood does not become a flood of messages.
constexpr std::int64_t statusEvery = nanosPerSecond;

statusCounts currentCounts() {
    const auto load = [](const std::atomic<std::int64_t>& counter) { return counter.load(std::memory_order_relaxed); };
    return {load(statsData.packetsReceived), load(statsData.bytesReceived), load(statsData.packetsAnswered),
            load(statsData.packetsRefused),  load(statsData.sendFailures),  load(statsData.droppedByHost)};
}

// A message that does not get through is not retried: the next one is due soon, and a watchdog
// that misses them restarts the service, which is what it is for.
void sendStatus(const statusCounts& counts) { [[maybe_unused]] const auto sent = notifyStatus(statusLine(counts)); }

}  // namespace

Heartbeat startHeartbeat(int conn) {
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
    const timeval timeout{static_cast<time_t>(wakeEvery / nanosPerSecond),
                          static_cast<suseconds_t>(wakeEvery % nanosPerSecond / 1000)};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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
    const statusCounts counts = currentCounts();
    if (counts == heartbeat.lastStatus) return;
    sendStatus(counts);
    heartbeat.lastStatus = counts;
    heartbeat.nextStatus = now + statusEvery;
}

}  // namespace ramblet
