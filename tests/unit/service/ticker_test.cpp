// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ticker.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, NextTickStaysOnTheGridAndSkipsMissedTicks) {
    const SteadyClock::time_point start{};
    const auto period = std::chrono::seconds(60);
    EXPECT_EQ(nextTickAfter(start, period, start + 1s), start + 60s);
    EXPECT_EQ(nextTickAfter(start, period, start + 60s), start + 120s);
    EXPECT_EQ(nextTickAfter(start, period, start + 61s), start + 120s);
    EXPECT_EQ(nextTickAfter(start, period, start + 150s), start + 180s);  // 120 s was missed: dropped
}

TEST(Ticker, ALateTickIsDroppedNotMadeUpInABurst) {
    const auto period = 100ms;
    std::vector<SteadyClock::time_point> starts, ends;
    const auto begin = SteadyClock::now();
    tickEvery(
        period,
        [&] {
            starts.push_back(SteadyClock::now());
            if (starts.size() == 1) std::this_thread::sleep_for(period * 5 / 2);
            ends.push_back(SteadyClock::now());
        },
        3);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[0] - begin, period);
    // The ticks due while the first one was busy are gone: the next comes at the first grid point
    // after it finished, not at once, and the one after a whole period later.
    const auto gridAfterBusy = begin + ((ends[0] - begin) / period + 1) * period;
    EXPECT_GE(starts[1], gridAfterBusy - 2ms);
    EXPECT_GE(starts[2] - starts[1], period * 8 / 10);
}

}  // namespace
}  // namespace ramblet
