// SPDX-License-Identifier: MIT
#include "pacing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "saturating.hpp"

namespace ramblet {

namespace {

__extension__ using Wide = __int128;  // products of a count and nanoseconds

std::int64_t clampedToInt64(Wide value) {
    return static_cast<std::int64_t>(std::clamp<Wide>(value, std::numeric_limits<std::int64_t>::min(),
                                                      std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::int64_t fleetInterval(std::int64_t interval, std::size_t targets, double rate) {
    if (!(rate > 0) || targets == 0) return interval;
    const double atRate = std::ceil(static_cast<double>(targets) * 1e9 / rate);
    if (atRate >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
    return std::max(interval, static_cast<std::int64_t>(atRate));
}

std::int64_t sendDue(std::int64_t start, std::uint64_t send, std::size_t targets, std::int64_t interval) {
    if (targets == 0) return start;
    const std::uint64_t round = send / targets;
    const std::uint64_t place = send % targets;
    const Wide offset = static_cast<Wide>(place) * interval / static_cast<Wide>(targets) + static_cast<Wide>(round) * interval;
    return clampedToInt64(static_cast<Wide>(start) + offset);
}

std::uint64_t socketsWithinWait(std::size_t targets, std::int64_t interval, std::int64_t wait) {
    if (targets == 0) return 0;
    if (interval <= 0) return std::numeric_limits<std::uint64_t>::max();
    const Wide product = static_cast<Wide>(targets) * std::max<std::int64_t>(wait, 0);
    const Wide sockets = (product + interval - 1) / interval;
    return sockets > static_cast<Wide>(std::numeric_limits<std::uint64_t>::max()) ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : static_cast<std::uint64_t>(sockets);
}

std::int64_t sendCoalescing(std::int64_t interval, double rate) {
    std::int64_t window = std::clamp<std::int64_t>(interval / 100, 0, longestCoalescing);
    if (rate > 0) window = std::min(window, burstSpan(rate));
    return window;
}

std::uint64_t mostSendsTogether(double rate) {
    if (!(rate > 0)) return std::numeric_limits<std::uint64_t>::max();
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(rate / 100)));
}

std::int64_t burstSpan(double rate) {
    if (!(rate > 0)) return 0;
    return static_cast<std::int64_t>(static_cast<double>(mostSendsTogether(rate)) * 1e9 / rate / 2);
}

std::uint64_t roomIn(SendWindow& window, std::int64_t now) {
    // A send at `when` is within the span while now < when + span.
    while (!window.taken.empty() && window.taken.front().first <= saturatingSub(now, window.span)) {
        window.held -= window.taken.front().second;
        window.taken.pop_front();
    }
    return window.held >= window.most ? 0 : window.most - window.held;
}

std::int64_t nextRoomIn(const SendWindow& window, std::int64_t now) {
    if (window.held < window.most) return now;
    // Room for one once the oldest sends that keep the span full have left it.
    std::uint64_t held = window.held;
    for (const auto& [when, count] : window.taken) {
        held -= count;
        if (held < window.most) return std::max(now, saturatingAdd(when, window.span));
    }
    return now;
}

void noteTaken(SendWindow& window, std::int64_t now) {
    if (!window.taken.empty() && window.taken.back().first == now)
        ++window.taken.back().second;
    else
        window.taken.emplace_back(now, 1);
    ++window.held;
}

Schedule makeSchedule(Pacing pacing, std::size_t targets, std::int64_t interval, std::int64_t now, double rate) {
    Schedule schedule;
    schedule.pacing = pacing;
    schedule.targets = std::max<std::size_t>(targets, 1);
    schedule.interval = pacing == Pacing::byReplies ? floodFallbackNanos : interval;
    // A wake-up per send costs little next to a round trip of one target; it is many targets'
    // sends that go together.
    schedule.coalescing = pacing == Pacing::spread ? sendCoalescing(interval, rate) : 0;
    schedule.start = now;
    schedule.nextDue = now;
    if (pacing == Pacing::spread && rate > 0) {
        schedule.held = true;
        schedule.second = {1'000'000'000, static_cast<std::uint64_t>(std::max(1.0, std::floor(rate))), 0, {}};
        schedule.burst = {burstSpan(rate), mostSendsTogether(rate), 0, {}};
    }
    return schedule;
}

std::int64_t nextSendDue(const Schedule& s) {
    return s.pacing == Pacing::spread ? sendDue(s.start, s.sends, s.targets, s.interval) : s.nextDue;
}

std::size_t nextSendTarget(const Schedule& s) { return static_cast<std::size_t>(s.sends % s.targets); }

void takeSend(Schedule& s, std::int64_t now, bool preloading) {
    if (s.pacing == Pacing::spread) {
        const std::int64_t due = nextSendDue(s);
        if (now - due > saturatingAdd(s.interval, s.coalescing)) s.start += now - due;
        s.lastBatch = now;
        if (s.held) {
            noteTaken(s.second, now);
            noteTaken(s.burst, now);
        }
    } else {
        // A preload goes at once; after it, keep to the grid, but after a stall start afresh.
        s.nextDue = preloading ? now : std::max(saturatingAdd(s.nextDue, s.interval), now);
    }
    ++s.sends;
}

void replyCame(Schedule& s, std::int64_t now) { s.nextDue = std::min(s.nextDue, now); }

std::uint64_t sendsAllowed(Schedule& s, std::int64_t now) {
    if (!s.held) return std::numeric_limits<std::uint64_t>::max();
    return std::min(roomIn(s.second, now), roomIn(s.burst, now));
}

std::int64_t sendWake(const Schedule& s) {
    const std::int64_t due = nextSendDue(s);
    if (!s.held) return nextSendWake(due, s.lastBatch, s.coalescing);
    // Due when the last sends went, and left out by a turn's budget or the rate alone: on as soon
    // as the rate lets it go, not a coalescing window later, so that a rate above a turn's budget
    // per window is still kept.
    const std::int64_t wake = due <= s.lastBatch ? due : nextSendWake(due, s.lastBatch, s.coalescing);
    return std::max({wake, nextRoomIn(s.second, wake), nextRoomIn(s.burst, wake)});
}

}  // namespace ramblet
