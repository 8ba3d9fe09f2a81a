// SPDX-License-Identifier: MIT
// When the probes of a run over many targets go.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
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

}  // namespace
}  // namespace ramblet
