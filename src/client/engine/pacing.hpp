// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>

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
// targets at 1 probe/s take a few percent of a core rather than ten. A probe leaves at most one
// window late, never early, so the rate is never exceeded. The window is a hundredth of a target's
// interval, and at most 10 ms.
inline constexpr std::int64_t longestCoalescing = 10'000'000;
inline std::int64_t sendCoalescing(std::int64_t interval) {
    return interval / 100 < longestCoalescing ? std::max<std::int64_t>(interval / 100, 0) : longestCoalescing;
}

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
};

// A schedule for `targets` at `interval` (the plan's, stretched to its rate) from `now`.
Schedule makeSchedule(Pacing pacing, std::size_t targets, std::int64_t interval, std::int64_t now);

// When the next send is due.
std::int64_t nextSendDue(const Schedule& schedule);

// The target (an index into the plan's) the next send goes to.
std::size_t nextSendTarget(const Schedule& schedule);

// Takes the next send, as it goes at `now`; `preloading`: the grid's preload is not sent yet.
void takeSend(Schedule& schedule, std::int64_t now, bool preloading);

// A flood paced by its replies: the reply to the last probe is in, so the next goes now.
void replyCame(Schedule& schedule, std::int64_t now);

// When to wake for the next send.
std::int64_t sendWake(const Schedule& schedule);

}  // namespace ramblet
