// SPDX-License-Identifier: MIT
// The fresh side's source ports: the kernel's range, walked in a shuffled order.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "portwalk.hpp"

namespace ramblet {
namespace {

// parsePortRange takes two numbers separated by a tab or a space, with or without a trailing
// newline. A one-port range such as 40000 40000 is accepted. It refuses a missing half, a low end
// above the high, port 0, anything above 65535, an extra field and a negative number.
TEST(PortWalk, TheKernelsRangeIsReadAsItWritesIt) {
    struct Case {
        std::string_view text;
        // An empty optional here means the text must be refused.
        std::optional<std::pair<int, int>> expected;
    };
    const Case cases[] = {
        {"32768\t60999\n", std::pair{32768, 60999}},
        {"1024 65535", std::pair{1024, 65535}},
        {"40000\t40000\n", std::pair{40000, 40000}},
        {"", std::nullopt},
        {"32768\n", std::nullopt},
        {"60999\t32768\n", std::nullopt},  // empty
        {"0\t100\n", std::nullopt},
        {"1024\t65536\n", std::nullopt},
        {"1024\t2048\tx\n", std::nullopt},
        {"-1\t2048\n", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto range = parsePortRange(c.text);
        ASSERT_EQ(range.has_value(), c.expected.has_value()) << c.text;
        if (range) {
            EXPECT_EQ(range->low, c.expected->first) << c.text;
            EXPECT_EQ(range->high, c.expected->second) << c.text;
        }
    }
    // ephemeralPortRange reads the running system, so only its shape is checked: a positive low
    // end that is not above the high end.
    const PortRange here = ephemeralPortRange();
    EXPECT_GT(here.low, 0);
    EXPECT_LE(here.low, here.high);
}

// A range of 1000 ports drawn 1000 times must yield each port exactly once, from 40000 through
// 40999, in an unsorted order.
TEST(PortWalk, EveryPortOnceBeforeAnyAgainInAnOrderTheSeedShuffles) {
    const PortRange range{40000, 40999};
    PortWalk walk = shuffledPortWalk(range, 1);
    std::vector<std::uint16_t> first;
    for (int i = 0; i < 1000; ++i) first.push_back(nextPort(walk));
    const std::set<std::uint16_t> distinct(first.begin(), first.end());
    EXPECT_EQ(distinct.size(), 1000u);
    EXPECT_EQ(*distinct.begin(), 40000);
    EXPECT_EQ(*distinct.rbegin(), 40999);
    EXPECT_FALSE(std::is_sorted(first.begin(), first.end()));
    // Once every port was used, the walk starts over.
    EXPECT_EQ(nextPort(walk), first[0]);
    PortWalk other = shuffledPortWalk(range, 2);
    // A different seed over the same range must give a different order.
    EXPECT_NE(other.order, walk.order);
    // A one-port range has nothing to shuffle, so every draw returns that port.
    PortWalk single = shuffledPortWalk({5000, 5000}, 3);
    EXPECT_EQ(nextPort(single), 5000);
    EXPECT_EQ(nextPort(single), 5000);
}

}  // namespace
}  // namespace ramblet
