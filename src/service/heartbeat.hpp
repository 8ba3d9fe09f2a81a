// SPDX-License-Identifier: MIT
#pragma once
// What the echo loop tells the service manager, when one listens: that the service is ready,
// that it still turns (the watchdog), and one line of live traffic figures. What to send and
// when is decided from the time, the counts and how the earlier messages fared; only `beatNow`
// and `startHeartbeat` read the clock and use the notify socket.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "clock.hpp"
#include "stats.hpp"

namespace ramblet {

// The status changes at most this often, so a flood does not become a flood of messages.
inline constexpr std::int64_t statusEvery = nanosPerSecond;
// A message the manager did not take is tried again no sooner than this: a manager that does
// not read costs the loop a thousand failed sends a second at most, not one per batch.
inline constexpr std::int64_t retryAfter = nanosPerSecond / 1000;

struct HeartbeatPeriods {
    std::int64_t watchdogEvery = 0;  // nanoseconds between WATCHDOG=1; 0 for no watchdog
    std::int64_t wakeEvery = 0;      // the longest the loop may wait for a datagram
};

// From the manager's watchdog period, if it has one: a ping every half period, and a wake-up
// every quarter period and at least every second.
HeartbeatPeriods heartbeatPeriods(std::optional<std::chrono::microseconds> watchdog);

// What the schedule remembers, in nanoseconds on the monotonic clock.
struct HeartbeatState {
    std::int64_t watchdogEvery = 0;
    std::int64_t nextWatchdog = 0;
    std::int64_t nextStatus = 0;
    std::int64_t nextReady = 0;
    std::optional<TrafficCounts> sentStatus;  // the latest that got through
    bool readyUnsent = true;                  // no message has got through yet
};

enum class NoticeKind { ready, watchdog, status };

// One message for the manager.
struct Notice {
    NoticeKind kind;
    TrafficCounts counts{};  // what a status reports
};

// The messages due at one beat, in the order they go out.
struct DueNotices {
    std::array<Notice, 2> list{};
    std::size_t count = 0;
    const Notice* begin() const { return list.data(); }
    const Notice* end() const { return list.data() + count; }
};

// Due at `now`: WATCHDOG=1 once its time has come; the status once its time has come and the
// counts differ from the last that got through; READY=1 alone only when neither is due and
// its own retry time has come, since it rides on every other message.
DueNotices dueNotices(const HeartbeatState& state, std::int64_t now, const TrafficCounts& counts);

// The datagram: "WATCHDOG=1", "STATUS=<status line>" or "READY=1", behind "READY=1" while no
// message has got through.
std::string noticeText(const HeartbeatState& state, const Notice& notice);

// The schedule after `notice` got through at `now`, or did not: one that got through moves its
// next time on by its period, one that did not is tried again `retryAfter` later.
void noteOutcome(HeartbeatState& state, const Notice& notice, std::int64_t now, bool delivered);

// Sends `notice` through `deliver` (true when the manager took it) and notes how it fared.
template <class Deliver>
void sendNotice(HeartbeatState& state, const Notice& notice, std::int64_t now, Deliver&& deliver) {
    noteOutcome(state, notice, now, deliver(noticeText(state, notice)));
}

// One beat: whatever is due at `now`, in order, each text made after the one before has fared.
template <class Deliver>
void beatWith(HeartbeatState& state, std::int64_t now, const TrafficCounts& counts, Deliver&& deliver) {
    for (const Notice& notice : dueNotices(state, now, counts)) sendNotice(state, notice, now, deliver);
}

struct Heartbeat {
    bool active = false;         // a service manager listens
    std::int64_t wakeEvery = 0;  // the longest the loop may wait for a datagram; 0: no limit
    HeartbeatState state;
};

// Reads once what the service manager wants and, when it listens, says READY=1 (the socket is
// bound and the start-up lines written) and beats once. The loop must then wake at least every
// `wakeEvery`, so that an idle loop still reports.
Heartbeat startHeartbeat();

void beatNow(Heartbeat& heartbeat);

// Called by the loop after each receive; without a service manager one test of a flag. One
// clock read per call otherwise, and a message only when one is due.
inline void beat(Heartbeat& heartbeat) {
    if (heartbeat.active) beatNow(heartbeat);
}

}  // namespace ramblet
