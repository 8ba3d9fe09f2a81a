// SPDX-License-Identifier: MIT
#include "heartbeat.hpp"

#include <algorithm>

#include "notify.hpp"
#include "statusline.hpp"

namespace ramblet {

namespace {

bool deliver(const std::string& message) { return notifyManager(message).has_value(); }

}  // namespace

HeartbeatPeriods heartbeatPeriods(std::optional<std::chrono::microseconds> watchdog) {
    HeartbeatPeriods periods{0, statusEvery};
    if (!watchdog) return periods;
    // At most a day (the notifier caps it), so the sums with clock readings stay in range.
    const std::int64_t period = std::chrono::nanoseconds(*watchdog).count();
    periods.watchdogEvery = std::max<std::int64_t>(period / 2, 1000);
    // A datagram restarts the wait, so a ping can come up to one wake-up late: waking every
    // quarter period keeps the longest gap at three quarters of it.
    periods.wakeEvery = std::min(periods.wakeEvery, std::max<std::int64_t>(period / 4, 1000));
    return periods;
}

// An idle loop beats every `wakeEvery`, a quarter of the watchdog period, so a ping that failed
// once is still tried again well within the period.
DueNotices dueNotices(const HeartbeatState& state, std::int64_t now, const TrafficCounts& counts) {
    DueNotices due;
    if (state.watchdogEvery && now >= state.nextWatchdog) due.list[due.count++] = {NoticeKind::watchdog};
    if (now >= state.nextStatus && counts != state.sentStatus) due.list[due.count++] = {NoticeKind::status, counts};
    if (due.count == 0 && state.readyUnsent && now >= state.nextReady) due.list[due.count++] = {NoticeKind::ready};
    return due;
}

std::string noticeText(const HeartbeatState& state, const Notice& notice) {
    if (notice.kind == NoticeKind::ready) return "READY=1";
    std::string text = state.readyUnsent ? "READY=1\n" : "";
    text += notice.kind == NoticeKind::watchdog ? "WATCHDOG=1" : "STATUS=" + statusLine(notice.counts);
    return text;
}

void noteOutcome(HeartbeatState& state, const Notice& notice, std::int64_t now, bool delivered) {
    if (delivered) state.readyUnsent = false;
    switch (notice.kind) {
        case NoticeKind::ready:
            if (!delivered) state.nextReady = now + retryAfter;
            break;
        case NoticeKind::watchdog:
            state.nextWatchdog = now + (delivered ? state.watchdogEvery : retryAfter);
            break;
        case NoticeKind::status:
            if (delivered) state.sentStatus = notice.counts;
            state.nextStatus = now + (delivered ? statusEvery : retryAfter);
            break;
    }
}

Heartbeat startHeartbeat() {
    Heartbeat heartbeat;
    heartbeat.active = notifying();
    if (!heartbeat.active) return heartbeat;
    const HeartbeatPeriods periods = heartbeatPeriods(watchdogInterval());
    heartbeat.wakeEvery = periods.wakeEvery;
    heartbeat.state.watchdogEvery = periods.watchdogEvery;
    // Bound and announced: only now may the service manager call the start done. Should the
    // message not get through, it rides on the next ones; until then the manager's start
    // time-out speaks for itself.
    sendNotice(heartbeat.state, Notice{NoticeKind::ready}, clockNanos(CLOCK_MONOTONIC), deliver);
    beatNow(heartbeat);
    return heartbeat;
}

void beatNow(Heartbeat& heartbeat) { beatWith(heartbeat.state, clockNanos(CLOCK_MONOTONIC), readCounts(), deliver); }

}  // namespace ramblet
