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

Schedule makeSchedule(Pacing pacing, std::size_t targets, std::int64_t interval, std::int64_t now) {
    Schedule schedule;
    schedule.pacing = pacing;
    schedule.targets = std::max<std::size_t>(targets, 1);
    schedule.interval = pacing == Pacing::byReplies ? floodFallbackNanos : interval;
    // A wake-up per send costs little next to a round trip of one target; it is many targets'
    // sends that go together.
    schedule.coalescing = pacing == Pacing::spread ? sendCoalescing(interval) : 0;
    schedule.start = now;
    schedule.nextDue = now;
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
    } else {
        // A preload goes at once; after it, keep to the grid, but after a stall start afresh.
        s.nextDue = preloading ? now : std::max(saturatingAdd(s.nextDue, s.interval), now);
    }
    ++s.sends;
}

void replyCame(Schedule& s, std::int64_t now) { s.nextDue = std::min(s.nextDue, now); }

std::int64_t sendWake(const Schedule& s) { return nextSendWake(nextSendDue(s), s.lastBatch, s.coalescing); }

}  // namespace ramblet
