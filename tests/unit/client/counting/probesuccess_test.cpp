// SPDX-License-Identifier: MIT
// When a probe succeeded: a reply, the loss within maxLoss, the mean round trip within
// maxRoundTrip; judged once, in the summary.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probesuccess.hpp"
#include "summary.hpp"
#include "summaryfixtures.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

struct SuccessCase {
    std::string name;
    std::uint64_t sent;
    std::vector<std::int64_t> roundTrips;  // nanoseconds, one per reply
    ProbeConditions conditions;
    bool success;
};

ProbeConditions maxLoss(double share) { return {share, std::nullopt}; }
ProbeConditions maxRoundTrip(std::chrono::nanoseconds most, double share = 1.0) { return {share, most}; }

// 10 probes, `answered` of them answered in 2 ms each.
std::vector<std::int64_t> replies(std::size_t answered) { return std::vector<std::int64_t>(answered, 2'000'000); }

const std::vector<SuccessCase> successCases = {
    {"default: any reply", 10, replies(1), {}, true},
    {"default: no reply", 10, {}, {}, false},
    {"nothing sent", 0, {}, {}, false},
    {"loss under max_loss", 10, replies(10), maxLoss(0.1), true},
    {"loss at max_loss", 10, replies(9), maxLoss(0.1), true},
    {"loss over max_loss", 10, replies(8), maxLoss(0.1), false},
    {"a third lost, at a third", 3, replies(2), maxLoss(1.0 / 3), true},
    {"no loss allowed, none lost", 10, replies(10), maxLoss(0), true},
    {"no loss allowed, one lost", 10, replies(9), maxLoss(0), false},
    {"no reply is no success even at max_loss 1", 10, {}, maxLoss(1), false},
    {"mean round trip under the most", 4, {1'000'000, 2'000'000, 3'000'000, 2'000'000}, maxRoundTrip(3ms), true},
    {"mean round trip at the most", 4, {1'000'000, 2'000'000, 3'000'000, 2'000'000}, maxRoundTrip(2ms), true},
    // The mean is over the most though the fastest reply is within it.
    {"mean round trip over the most", 4, {1'000'000, 2'000'000, 3'000'000, 2'000'001}, maxRoundTrip(2ms), false},
    {"round trip within, loss over", 10, replies(5), maxRoundTrip(3ms, 0.25), false},
    {"round trip over, loss within", 10, replies(10), maxRoundTrip(1ms, 0.25), false},
};

TEST(ProbeSuccess, JudgedOnceInTheSummaryByThePlansConditions) {
    for (const SuccessCase& c : successCases) {
        SCOPED_TRACE(c.name);
        RunPlan plan;
        plan.conditions = c.conditions;
        const RunSummary summary = plainSummary(tallyOf(c.sent, c.roundTrips), plan);
        ASSERT_EQ(summary.targets.size(), 1u);
        EXPECT_EQ(summary.targets.front().success, c.success);
    }
}

// Probes still within their wait are neither lost nor answered: a run stopped early is judged on
// those whose wait ended.
TEST(ProbeSuccess, ProbesStillWaitingDoNotCountAsLost) {
    PingTally tally = tallyOf(10, replies(8));
    tally.unansweredWhenStopped = 2;
    RunPlan plan;
    plan.conditions = maxLoss(0);
    EXPECT_TRUE(plainSummary(tally, plan).targets.front().success);
    EXPECT_DOUBLE_EQ(*plainSummary(tally, plan).targets.front().figures.lossRatio, 0);

    EXPECT_FALSE(probeSucceeded({1, 0, 0, 1e6}, {}));  // nothing settled: nothing to judge the loss by
    EXPECT_FALSE(probeSucceeded({1, 1, 0, std::nullopt}, maxRoundTrip(1s)));  // no round trip to judge
}

// A target with flows is judged on its flows added up.
TEST(ProbeSuccess, ATargetWithFlowsIsJudgedOnItsFlowsAddedUp) {
    RunPlan plan = sharedPlan(2);
    plan.conditions = maxLoss(0.5);
    // One flow all lost, the other all answered: half lost over the target.
    RunSummary summary = summarizeRun(plan, sharedRun({{tallyOf(4, {}), tallyOf(4, replies(4))}}), someContext(RunShape::oneTarget));
    EXPECT_TRUE(summary.targets.front().success);
    plan.conditions = maxLoss(0.4);
    summary = summarizeRun(plan, sharedRun({{tallyOf(4, {}), tallyOf(4, replies(4))}}), someContext(RunShape::oneTarget));
    EXPECT_FALSE(summary.targets.front().success);
}

}  // namespace
}  // namespace ramblet
