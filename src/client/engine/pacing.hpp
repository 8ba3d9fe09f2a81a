// SPDX-License-Identifier: MIT
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>

#include "runplan.hpp"

namespace ramblet {

// When the probes of a run over many targets go. Each target sends one probe per interval, the
// targets spread evenly over it: send number m of the run is probe m / n of target m % n, due at
// start + (m % n) * interval / n + (m / n) * interval, so sends are due in the order they are
// numbered and never closer together than interval / n.

// The interval between one target's probes when `targets` share `rate` probes per second (0: no
// cap): the one asked for, or longer where that would go faster than the rate.
std::int64_t fleetInterval(std::int64_t interval, std::size_t targets, double rate);

// When send number `send` of the run is due, in the clock `start` is read from.
std::int64_t sendDue(std::int64_t start, std::uint64_t send, std::size_t targets, std::int64_t interval);

// Sends due closer together than the coalescing window go together, at the later one's time:
// each wake-up of the client costs far more than a send (a switch of task, a timer), so 1,000
// targets at 1 probe/s take a few percent of a core rather than ten. A probe leaves late, never
// early. The window is a hundredth of a target's interval, at most 10 ms, and under a rate at
// most half of burstSpan(), so that a burst due at once holds half of what the rate lets go.
inline constexpr std::int64_t longestCoalescing = 10'000'000;
std::int64_t sendCoalescing(std::int64_t interval, double rate = 0);

// How the rate holds a run of several targets (it is not exceeded however late the client is):
// over any one second [t, t + 1 s), at most `rate` sends; and in bursts, at most
// mostSendsTogether() within any burstSpan(). Counted when each send is taken, in the order the
// schedule takes them.
// The most sends within a burst span: a hundredth of the rate, at least 1.
std::uint64_t mostSendsTogether(double rate);
// The span of a burst: half the time the rate takes for mostSendsTogether(), so that a client
// late for one burst makes up for it in the next rather than falling behind: 5 ms when the rate
// is a multiple of 100.
std::int64_t burstSpan(double rate);

// The sends taken over the last `span`, with the most that span may hold.
struct SendWindow {
    std::int64_t span = 0;
    std::uint64_t most = 0;
    std::uint64_t held = 0;  // sends within the span, as last looked at
    std::deque<std::pair<std::int64_t, std::uint64_t>> taken;  // when, and how many then: oldest first
};

// How many more sends the window lets go at `now`, and when it next lets one go (`now` if it
// does); the sends that have left its span are forgotten.
std::uint64_t roomIn(SendWindow& window, std::int64_t now);
std::int64_t nextRoomIn(const SendWindow& window, std::int64_t now);
void noteTaken(SendWindow& window, std::int64_t now);

// When to wake for a send due at `due`, the last sends having gone at `lastBatch`, with a
// coalescing window of `window`.
inline std::int64_t nextSendWake(std::int64_t due, std::int64_t lastBatch, std::int64_t window) {
    return lastBatch > due - window ? lastBatch + window : due;
}

// The flow probe `probe` of a target leaves on: the flows take a target's probes in turn.
inline std::size_t flowOfProbe(std::uint64_t probe, std::size_t flows) {
    return static_cast<std::size_t>(probe % flows);
}

// The most sockets that can wait for replies at once when every probe of the run has one of its
// own and keeps it for `wait`: the run's probes per second times the wait, rounded up (nothing
// sensible: the largest value, when probes go with no interval at all).
std::uint64_t socketsWithinWait(std::size_t targets, std::int64_t interval, std::int64_t wait);

// A flood without an interval of its own sends the next probe when the last one's reply is in,
// or this long after it, whichever comes first.
inline constexpr std::int64_t floodFallbackNanos = 10'000'000;

// Which send of a run is next and when it is due: every pacing of the probe loop in one place.
// On the grid (one target) a send is due an interval after the last was due, the first `preload`
// at once; a flood paced by its replies sends at its fallback interval or when the reply is in;
// spread, the targets share each interval as sendDue says. After a stall (a stopped client, a
// loaded host) the schedule starts afresh from then rather than sending what it missed in a burst.
struct Schedule {
    Pacing pacing = Pacing::grid;
    std::size_t targets = 1;
    std::int64_t interval = 0;    // between one target's probes
    std::int64_t coalescing = 0;  // spread: sends this close together go together
    std::int64_t start = 0;       // spread: of the schedule, which a stall moves on
    std::int64_t nextDue = 0;     // grid and flood: when the next send is due
    std::uint64_t sends = 0;      // sends taken so far
    std::int64_t lastBatch = std::numeric_limits<std::int64_t>::min();  // spread: when the last sends went
    // Spread under a rate: the sends of the last second, and of the last burst span.
    bool held = false;
    SendWindow second, burst;
};

// A schedule for `targets` at `interval` (the plan's, stretched to its rate) from `now`; a spread
// one held to `rate` (0: none) over every second and every burst span.
Schedule makeSchedule(Pacing pacing, std::size_t targets, std::int64_t interval, std::int64_t now, double rate = 0);

// When the next send is due.
std::int64_t nextSendDue(const Schedule& schedule);

// How many sends the rate lets go at `now` (unbounded without one).
std::uint64_t sendsAllowed(Schedule& schedule, std::int64_t now);

// The target (an index into the plan's) the next send goes to.
std::size_t nextSendTarget(const Schedule& schedule);

// Takes the next send, as it goes at `now`; `preloading`: the grid's preload is not sent yet.
void takeSend(Schedule& schedule, std::int64_t now, bool preloading);

// A flood paced by its replies: the reply to the last probe is in, so the next goes now.
void replyCame(Schedule& schedule, std::int64_t now);

// When to wake for the next send: when it is due, at the end of the coalescing window after the
// last sends, and once the rate lets it go.
std::int64_t sendWake(const Schedule& schedule);

}  // namespace ramblet
