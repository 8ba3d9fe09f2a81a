// SPDX-License-Identifier: MIT
// When the probes of a run over many targets go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "pacing.hpp"

namespace ramblet {
namespace {

constexpr std::int64_t second = 1'000'000'000;

TEST(FleetPace, TargetsAreSpreadEvenlyOverEachIntervalInTheOrderOfTheirSends) {
    struct Case {
        std::size_t targets;
        std::int64_t interval;
    };
    for (const Case c : {Case{1, second}, Case{3, second}, Case{7, 1'000'003}, Case{1000, second}, Case{1000, 999}}) {
        const std::int64_t start = 5 * second;
        std::int64_t previous = start - 1;
        const std::uint64_t sends = c.targets * 4;
        for (std::uint64_t send = 0; send < sends; ++send) {
            const std::int64_t due = sendDue(start, send, c.targets, c.interval);
            const std::uint64_t probe = send / c.targets;
            const std::uint64_t target = send % c.targets;
            // Probe j of target k: start + k * interval / n + j * interval.
            EXPECT_EQ(due, start + static_cast<std::int64_t>(target) * c.interval / static_cast<std::int64_t>(c.targets) +
                               static_cast<std::int64_t>(probe) * c.interval)
                << c.targets << " " << send;
            EXPECT_GE(due, previous) << "sends are due in the order they are numbered";
            // Never closer than interval / n (rounded down), apart from a rounding's nanosecond.
            if (send > 0) {
                EXPECT_GE(due - previous, c.interval / static_cast<std::int64_t>(c.targets)) << send;
            }
            previous = due;
        }
        // Each target's probes are one interval apart.
        EXPECT_EQ(sendDue(start, c.targets + 1, c.targets, c.interval) - sendDue(start, 1, c.targets, c.interval),
                  c.interval);
    }
}

TEST(FleetPace, TheRateStretchesTheIntervalAndNeverShortensIt) {
    struct Case {
        std::int64_t interval;
        std::size_t targets;
        double rate;
        std::int64_t expected;
    };
    const Case cases[] = {
        {second, 1000, 1000, second},          // exactly at the cap
        {second, 2000, 1000, 2 * second},      // twice too many: half as often each
        {second / 10, 1000, 1000, second},     // asked faster than the cap allows
        {second, 10, 1000, second},            // well below the cap
        {second, 3, 0, second},                // no cap
        {0, 1000, 1000, second},               // as fast as possible: the cap alone
        {0, 3, 7, 428'571'429},                // rounded up, so never above the rate
    };
    for (const Case& c : cases) {
        const std::int64_t interval = fleetInterval(c.interval, c.targets, c.rate);
        EXPECT_EQ(interval, c.expected) << c.targets << " at " << c.rate;
        if (c.rate > 0) {
            // Over any whole number of intervals, no more sends than the rate allows.
            const std::int64_t span = 10 * interval;
            std::uint64_t within = 0;
            for (std::uint64_t send = 0; sendDue(0, send, c.targets, interval) < span; ++send) ++within;
            EXPECT_LE(static_cast<double>(within), c.rate * static_cast<double>(span) / 1e9 + 1e-9) << c.targets;
        }
    }
}

// Sends closer together than the coalescing window wait for it to fill: late by less than the
// window, never early; the window is a hundredth of the interval, 10 ms at the most.
TEST(FleetPace, SendsDueCloseTogetherGoTogetherLateButNeverEarly) {
    EXPECT_EQ(sendCoalescing(second), 10'000'000);
    EXPECT_EQ(sendCoalescing(60 * second), 10'000'000);
    EXPECT_EQ(sendCoalescing(second / 10), 1'000'000);
    EXPECT_EQ(sendCoalescing(0), 0);
    constexpr std::int64_t window = 10'000'000;
    const std::int64_t last = 10 * second;
    struct Case {
        std::int64_t due, expected;
    };
    const Case cases[] = {
        {last + window / 4, last + window},      // within the window: at its end
        {last + window, last + window},          // at its end: on time
        {last + window + 1, last + window + 1},  // beyond: on time
        {last - second, last + window},          // overdue right after a batch: at the window's end
    };
    for (const Case& c : cases) EXPECT_EQ(nextSendWake(c.due, last, window), c.expected) << c.due;
    EXPECT_EQ(nextSendWake(5, std::numeric_limits<std::int64_t>::min(), window), 5) << "the first send goes when due";
    EXPECT_EQ(nextSendWake(last + 1, last, 0), last + 1) << "no window: every send when due";
}

TEST(FleetPace, FlowsTakeATargetsProbesInTurn) {
    std::vector<std::size_t> flows;
    for (std::uint64_t probe = 0; probe < 7; ++probe) flows.push_back(flowOfProbe(probe, 3));
    EXPECT_EQ(flows, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0}));
    EXPECT_EQ(flowOfProbe(5, 1), 0u);
}

TEST(FleetPace, SocketsWithinAWaitAreTheProbesPerSecondTimesTheWait) {
    EXPECT_EQ(socketsWithinWait(1000, second, second), 1000u);
    EXPECT_EQ(socketsWithinWait(1000, second, second + 1), 1001u);  // rounded up
    EXPECT_EQ(socketsWithinWait(1, second / 100, 2 * second), 200u);
    EXPECT_EQ(socketsWithinWait(1, 0, second), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(socketsWithinWait(0, second, second), 0u);
}


// A spread run as the probe loop drives it, on a clock of its own: each turn takes what is due and
// what the rate lets go (at most a loop's budget at once), then sleeps until the schedule's wake-up,
// or less when a reply comes first, or longer when the client is held up (`stall` says by how much).
struct PacedRun {
    std::vector<std::int64_t> taken;  // when each send was taken
    std::uint64_t turns = 0;          // wake-ups of the client
};

template <class Stall>
PacedRun drive(std::size_t targets, std::int64_t interval, double rate, std::int64_t length, Stall&& stall) {
    constexpr std::uint64_t budget = 64;
    PacedRun run;
    std::int64_t now = 1'000 * second;
    const std::int64_t end = now + length;
    Schedule schedule = makeSchedule(Pacing::spread, targets, fleetInterval(interval, targets, rate), now, rate);
    for (int turn = 0; turn < 10'000'000 && now < end; ++turn) {
        const std::uint64_t most = std::min(budget, sendsAllowed(schedule, now));
        ++run.turns;
        for (std::uint64_t k = 0; k < most && nextSendDue(schedule) <= now; ++k) {
            run.taken.push_back(now);
            takeSend(schedule, now, false);
        }
        now = std::max(now + 1, stall(sendWake(schedule), now));
    }
    return run;
}

// The most sends within any window [t, t + span) of sorted send times.
std::uint64_t mostWithin(const std::vector<std::int64_t>& times, std::int64_t span) {
    std::uint64_t most = 0;
    std::size_t first = 0;
    for (std::size_t last = 0; last < times.size(); ++last) {
        while (times[last] - times[first] >= span) ++first;
        most = std::max<std::uint64_t>(most, last - first + 1);
    }
    return most;
}

TEST(FleetPace, BurstsHoldAHundredthOfTheRateOverHalfTheTimeTheRateTakesForThem) {
    EXPECT_EQ(mostSendsTogether(1000), 10u);
    EXPECT_EQ(burstSpan(1000), 5'000'000);
    EXPECT_EQ(mostSendsTogether(150), 1u);
    EXPECT_EQ(burstSpan(150), 3'333'333);
    EXPECT_EQ(mostSendsTogether(1234), 12u);
    EXPECT_EQ(mostSendsTogether(1'000'000), 10'000u);
    EXPECT_EQ(burstSpan(1'000'000), 5'000'000);
    // The coalescing window never gathers more than half a burst's worth of sends due on time.
    EXPECT_EQ(sendCoalescing(second, 1000), 5'000'000);
    EXPECT_EQ(sendCoalescing(second / 10, 1000), 1'000'000);
    EXPECT_EQ(sendCoalescing(second, 0), 10'000'000);
}

// The rate over every one-second window and the burst bound hold however the client is held up:
// wake-ups late by a little or a lot, replies that wake it early, stalls of up to two seconds;
// and between the stalls it still sends at the rate.
TEST(FleetPace, TheRateHoldsOverEverySecondAndBurstsStayBoundedThroughStalls) {
    struct Case {
        std::size_t targets;
        std::int64_t interval;
        double rate;
    };
    const Case cases[] = {
        {1000, second, 1000},    // the rate exactly: 1,000 targets at 1 probe/s
        {4094, second, 1000},    // a /20 held to the rate
        {3, 0, 150},             // few targets as fast as the rate allows
        {500, second / 10, 1234},  // a rate that is no multiple of 100
        {20'000, second, 20'000},  // bursts larger than a turn's budget
    };
    for (const Case& c : cases) {
        std::mt19937_64 random(42);
        std::uniform_int_distribution<int> dice(0, 999);
        std::int64_t nextStall = 0, stalls = 0;
        const auto stall = [&](std::int64_t wake, std::int64_t now) {
            if (nextStall == 0) nextStall = now + 3 * second;
            if (wake >= nextStall) {  // every 7 s, held up 0.7, 1.4 or 2.1 s
                nextStall += 7 * second;
                return wake + (++stalls % 3 + 1) * 700'000'000;
            }
            const int roll = dice(random);
            if (roll < 100) return now + (wake - now) / 3;  // a reply woke it early
            if (roll < 110) return wake + 20'000'000;       // a loaded host: 20 ms late
            return wake + dice(random) * 300;               // up to 0.3 ms late
        };
        const PacedRun run = drive(c.targets, c.interval, c.rate, 60 * second, stall);
        const auto rate = static_cast<std::uint64_t>(c.rate);
        EXPECT_LE(mostWithin(run.taken, second), rate) << c.targets << " at " << c.rate;
        EXPECT_LE(mostWithin(run.taken, burstSpan(c.rate)), mostSendsTogether(c.rate)) << c.targets << " at " << c.rate;
        EXPECT_GT(run.taken.size(), rate * 30) << "still sends at the rate between the stalls";
    }
}

// Held to the rate, a client that wakes a little late every time still keeps the rate: the
// bursts have room to make up for it, so the schedule does not fall behind.
TEST(FleetPace, ARunAtTheRateKeepsItWhenEveryWakeUpIsALittleLate) {
    for (const double rate : {1000.0, 1234.0, 20'000.0}) {
        std::mt19937_64 random(7);
        std::uniform_int_distribution<std::int64_t> late(0, 400'000);
        const auto targets = static_cast<std::size_t>(rate);
        const PacedRun run =
            drive(targets, second, rate, 20 * second, [&](std::int64_t wake, std::int64_t) { return wake + late(random); });
        // Every target's 20 probes, but for those of the last fraction of a second still due.
        EXPECT_GE(run.taken.size(), static_cast<std::size_t>(rate * 19.9)) << rate;
        EXPECT_LE(mostWithin(run.taken, second), static_cast<std::uint64_t>(rate)) << rate;
    }
}

// Wake-ups stay few: a run of 1,000 targets at 1 probe/s wakes 200 times a second to send,
// not 1,000.
TEST(FleetPace, SendsGoTogetherSoThatWakeUpsStayFew) {
    const PacedRun run = drive(1000, second, 1000, 10 * second, [](std::int64_t wake, std::int64_t) { return wake; });
    EXPECT_GE(run.taken.size(), 9'990u);
    EXPECT_LE(run.turns, 2'010u);
}

}  // namespace
}  // namespace ramblet
