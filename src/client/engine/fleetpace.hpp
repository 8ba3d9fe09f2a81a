// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <algorithm>
#include <cstdint>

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

}  // namespace ramblet
