// SPDX-License-Identifier: MIT
// The one cap on a run's target flows, as every list takes from it.
#include <gtest/gtest.h>

#include <limits>

#include "targetbudget.hpp"
#include "targetlist.hpp"

namespace ramblet {
namespace {

TEST(TargetBudget, TargetsTimesFlowsOverTheWholeRunAreAtMostTheCap) {
    struct Case {
        int flows;
        bool fresh;
        std::vector<std::uint64_t> takes;  // in turn
        std::size_t refusedAt;             // the take refused; takes.size(): none
    };
    const Case cases[] = {
        {1, false, {65534}, 1},                  // a /16
        {1, false, {65536}, 1},                  // exactly the cap
        {1, false, {65537}, 0},
        {1, false, {65534, 65534}, 1},           // two /16s
        {1, false, {3, 40000, 25533, 1}, 3},     // names, a file, a prefix: one past at the last
        {2, false, {32766}, 1},                  // a /17 over 2 flows: 65532
        {3, false, {32766}, 0},                  // over 3: 98298
        {64, false, {1024}, 1},
        {64, false, {1025}, 0},
        {1, true, {32768}, 1},                   // --fresh: the pinned flow and the fresh side
        {1, true, {32769}, 0},
        {1, false, {1, std::numeric_limits<std::uint64_t>::max()}, 1},  // no wrap
    };
    for (const Case& c : cases) {
        TargetBudget budget = targetBudget(c.flows, c.fresh);
        std::size_t refused = c.takes.size();
        for (std::size_t i = 0; i < c.takes.size(); ++i) {
            const std::uint64_t before = budget.targets;
            const auto taken = takeTargets(budget, c.takes[i]);
            if (!taken) {
                refused = i;
                EXPECT_EQ(budget.targets, before) << "a refused take takes nothing";
                EXPECT_EQ(taken.error().find('\n'), std::string::npos) << taken.error();
                EXPECT_NE(taken.error().find("65536 target flows"), std::string::npos) << taken.error();
                break;
            }
        }
        EXPECT_EQ(refused, c.refusedAt) << c.flows << " flows, " << c.takes.size() << " takes";
    }
}

// The lists are counted before any prefix is expanded: two /16s are refused at once, and the
// reason names the whole run's count.
TEST(TargetBudget, ListsAreRefusedBeforeAnyPrefixIsExpanded) {
    const auto two = listedTargets({}, "", {"127.0.0.0/16", "127.1.0.0/16"});
    ASSERT_FALSE(two);
    EXPECT_NE(two.error().find("too many targets: 131068"), std::string::npos) << two.error();
    const std::vector<PingTarget> typed = {{"127.0.0.1", 9}, {"127.0.0.2", 9}, {"127.0.0.3", 9}};
    const auto flows = listedTargets(typed, "", {"127.0.0.0/17"}, targetBudget(2, false));
    ASSERT_FALSE(flows);
    EXPECT_NE(flows.error().find("32769 over 2 flows each (65538 target flows)"), std::string::npos) << flows.error();
    const auto fits = listedTargets({}, "", {"127.0.0.0/17"}, targetBudget(2, false));
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ(fits->size(), 32766u);
}

}  // namespace
}  // namespace ramblet
