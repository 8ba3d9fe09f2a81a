// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "flowoutliers.hpp"

namespace ramblet {
namespace {

TEST(BinomialTail, MatchesSumsWorkedByHand) {
    struct Case {
        std::uint64_t trials, atLeast;
        double rate, chance;
    };
    const Case cases[] = {
        {10, 0, 0.3, 1.0},
        {10, 11, 0.3, 0.0},
        {1, 1, 0.25, 0.25},
        {2, 1, 0.5, 0.75},
        {10, 10, 0.5, std::pow(0.5, 10)},
        {4, 2, 0.1, 1 - std::pow(0.9, 4) - 4 * 0.1 * std::pow(0.9, 3)},
        {20, 3, 0.05, 0.07548367},
        // Far in the tail of a long run: no overflow, no zero from underflow of the first term.
        {100000, 2000, 0.01, 1.4e-168},
        // Below the mean, where the chance is one less the terms below.
        {10, 2, 0.5, 1 - 11.0 / 1024},
        {1000000, 299000, 0.3, 0.9855122},
    };
    for (const Case& c : cases) {
        const double got = binomialTail(c.trials, c.atLeast, c.rate);
        EXPECT_NEAR(got, c.chance, c.chance * 1e-3 + 1e-12) << c.trials << " " << c.atLeast << " " << c.rate;
    }
}

std::vector<FlowFigures> lossOnly(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> settledLost) {
    std::vector<FlowFigures> flows;
    for (const auto& [settled, lost] : settledLost) flows.push_back({settled, lost, 0, 0, 0});
    return flows;
}

std::vector<bool> flaggedByLoss(const std::vector<FlowFigures>& flows) {
    std::vector<bool> flagged;
    for (const OutlierFinding& finding : findOutliers(flows)) flagged.push_back(finding.byLoss);
    return flagged;
}

// n flows of `settled` probes, the first `dead` of them losing all, the others the losses given
// in turn.
std::vector<FlowFigures> flowsOf(std::size_t n, std::size_t dead, std::uint64_t settled, std::vector<std::uint64_t> losses) {
    std::vector<FlowFigures> flows;
    for (std::size_t i = 0; i < n; ++i)
        flows.push_back({settled, i < dead ? settled : losses[i % losses.size()], 0, 0, 0});
    return flows;
}

std::vector<bool> firstFlagged(std::size_t n, std::size_t flagged) {
    std::vector<bool> expected(n, false);
    for (std::size_t i = 0; i < flagged; ++i) expected[i] = true;
    return expected;
}

TEST(FlowOutliers, LossThatStandsOutFromTheBetterHalfIsFlaggedAndChanceIsNot) {
    struct Case {
        const char* what;
        std::vector<FlowFigures> flows;
        std::vector<bool> flagged;
    };
    const Case cases[] = {
        {"one flow: nothing to compare", lossOnly({{10, 10}}), {false}},
        {"one loss where none are lost elsewhere is chance", lossOnly({{10, 1}, {10, 0}, {10, 0}, {10, 0}}),
         {false, false, false, false}},
        {"a flow that loses everything among clean ones", lossOnly({{10, 0}, {10, 10}, {10, 0}, {10, 0}}),
         {false, true, false, false}},
        {"two dead flows of sixteen", flowsOf(16, 2, 10, {0}), firstFlagged(16, 2)},
        // One dead member of two: half the flows lose all, the others 30 % (12, 10, 14 ... of 40).
        {"eight dead flows of sixteen at 30 % loss", flowsOf(16, 8, 40, {12, 10, 14, 11, 13, 12, 9, 15}),
         firstFlagged(16, 8)},
        {"one dead flow of two at 30 % loss", flowsOf(2, 1, 40, {12}), firstFlagged(2, 1)},
        {"four dead flows of sixteen at 10 % loss, 20 probes each", flowsOf(16, 4, 20, {2, 1, 3, 2, 0, 2, 4, 1}),
         firstFlagged(16, 4)},
        {"even loss everywhere flags none", lossOnly({{100, 30}, {100, 25}, {100, 35}, {100, 28}}),
         {false, false, false, false}},
        {"too few probes to tell", lossOnly({{2, 2}, {2, 0}, {2, 0}}), {false, false, false}},
        {"the clean flow beside lossy ones is never flagged, being one-sided", lossOnly({{50, 0}, {50, 10}, {50, 12}}),
         {false, false, false}},
        // More than half bad: the median flow is a bad one, and the others are alike beside it.
        {"two dead flows of three", lossOnly({{50, 0}, {50, 50}, {50, 50}}), {false, false, false}},
        {"nothing settled", lossOnly({{0, 0}, {0, 0}}), {false, false}},
        {"a flow with nothing settled takes no part", lossOnly({{0, 0}, {10, 10}, {10, 0}, {10, 0}, {10, 0}}),
         {false, true, false, false, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(flaggedByLoss(c.flows), c.flagged) << c.what;
}

// The reference is the highest rate at which flows alike would, with chance 0.0005, have put a
// flow as low as the median one (worked apart by bisection over the exact sums): with two flows,
// the better one is the lowest of two, and one of two flows is at or below x with chance
// 1 - (1 - G)^2; with four, the second lowest.
TEST(FlowOutliers, TheReferenceRateAllowsForTheMedianFlowBeingTheBetterOne) {
    struct Case {
        const char* what;
        std::vector<FlowFigures> flows;
        double rate;
        double deadChance;  // the first flow's lossChance
    };
    const Case cases[] = {
        {"two flows, the better clean", lossOnly({{10, 10}, {10, 0}}), 0.5636857, 0.0064774},
        {"four flows, the median clean", lossOnly({{10, 10}, {10, 0}, {10, 0}, {10, 0}}), 0.3743844, 0.00021639},
        {"sixteen flows, eight dead: the median is the worst live one, 15 of 40",
         flowsOf(16, 8, 40, {12, 10, 14, 11, 13, 12, 9, 15}), 0.4747083,
         1.8247e-12},
    };
    for (const Case& c : cases) {
        const std::vector<OutlierFinding> findings = findOutliers(c.flows);
        for (const OutlierFinding& finding : findings) EXPECT_NEAR(finding.referenceRate, c.rate, 1e-6) << c.what;
        EXPECT_NEAR(findings[0].lossChance, c.deadChance, c.deadChance * 1e-3) << c.what;
        EXPECT_EQ(findings[0].byLoss, c.deadChance < lossThreshold) << c.what;
    }
    // Without the bound, the clean flows' rate would be 0 and any loss impossible by chance.
    const std::vector<OutlierFinding> findings = findOutliers(lossOnly({{1000, 1}, {1000, 0}}));
    EXPECT_FALSE(findings[0].byLoss);
    EXPECT_GT(findings[0].lossChance, lossThreshold);
}

// A few fixed-seed runs of what bench/flow-outliers simulates at length: uniform loss flags no
// flow, and a dead member's flows are all flagged, however its flows fall among the others.
TEST(FlowOutliers, SimulatedRunsOfUniformLossAndOfADeadMember) {
    struct Case {
        const char* what;
        std::size_t flows, dead;
        std::uint64_t probes;
        double loss;
        int runs, flaggingRuns;  // runs in which a live flow is flagged; every dead flow always is
    };
    const Case cases[] = {
        {"uniform 30 %", 16, 0, 40, 0.3, 2000, 0},
        {"uniform 1 %, two flows", 2, 0, 40, 0.01, 2000, 0},
        {"one of two members dead, 30 % loss", 16, 8, 40, 0.3, 300, 0},
        {"one of four members dead, 10 % loss", 16, 4, 40, 0.1, 300, 0},
        {"one of two flows dead, 10 % loss", 2, 1, 40, 0.1, 300, 0},
    };
    std::mt19937_64 random(28);
    for (const Case& c : cases) {
        std::binomial_distribution<std::uint64_t> lost(c.probes, c.loss);
        int flaggingRuns = 0, missingRuns = 0;
        for (int run = 0; run < c.runs; ++run) {
            std::vector<FlowFigures> flows(c.flows, FlowFigures{c.probes, 0, 0, 0, 0});
            std::vector<bool> dead(c.flows, false);
            for (std::size_t d = 0; d < c.dead;) {
                const std::size_t at = random() % c.flows;
                if (!dead[at]) dead[at] = true, ++d;
            }
            for (std::size_t f = 0; f < c.flows; ++f) flows[f].lost = dead[f] ? c.probes : lost(random);
            const std::vector<OutlierFinding> findings = findOutliers(flows);
            bool liveFlagged = false, deadMissed = false;
            for (std::size_t f = 0; f < c.flows; ++f) {
                liveFlagged = liveFlagged || (!dead[f] && findings[f].flagged());
                deadMissed = deadMissed || (dead[f] && !findings[f].byLoss);
            }
            flaggingRuns += liveFlagged;
            missingRuns += deadMissed;
        }
        EXPECT_EQ(flaggingRuns, c.flaggingRuns) << c.what;
        EXPECT_EQ(missingRuns, 0) << c.what;
    }
}

TEST(FlowOutliers, ARoundTripFarAboveTheOthersIsFlagged) {
    const auto flow = [](double median, double p99, std::uint64_t roundTrips = 50) {
        return FlowFigures{roundTrips, 0, roundTrips, median, p99};
    };
    struct Case {
        const char* what;
        std::vector<FlowFigures> flows;
        std::vector<bool> flagged;
    };
    const Case cases[] = {
        {"a median above every other p99 and twice their median", {flow(1e6, 1.2e6), flow(1.1e6, 1.3e6), flow(5e6, 6e6)},
         {false, false, true}},
        {"above their p99 but not twice their median", {flow(1e6, 1.2e6), flow(1.1e6, 1.3e6), flow(1.5e6, 1.6e6)},
         {false, false, false}},
        {"twice their median but within the p99 of one of them", {flow(1e6, 9e6), flow(1e6, 1.3e6), flow(3e6, 4e6)},
         {false, false, false}},
        {"too few round trips in the flow", {flow(1e6, 1.2e6), flow(1e6, 1.2e6), flow(5e6, 6e6, 5)},
         {false, false, false}},
        {"a flow of too few round trips is left out, not the test", {flow(9e6, 9e6, 5), flow(1e6, 1.2e6), flow(5e6, 6e6)},
         {false, false, true}},
        {"two flows: the slower one, far above", {flow(1e6, 1.2e6), flow(5e6, 6e6)}, {false, true}},
        {"half the flows slow, as behind a slow member of two",
         {flow(5e6, 6e6), flow(1e6, 1.2e6), flow(5.1e6, 6e6), flow(1.1e6, 1.3e6)}, {true, false, true, false}},
        {"more than half slow: the median is a slow one", {flow(5e6, 6e6), flow(1e6, 1.2e6), flow(5.1e6, 6e6)},
         {false, false, false}},
        {"all alike", {flow(1e6, 1.2e6), flow(1e6, 1.2e6), flow(1e6, 1.2e6)}, {false, false, false}},
        // Seen on a loaded host over loopback: twice the others' 23 us, and above their p99, by
        // 23 us only.
        {"microseconds apart", {flow(23e3, 44e3), flow(24e3, 35e3), flow(46.6e3, 70e3), flow(21e3, 35e3)},
         {false, false, false, false}},
        {"a tenth of a millisecond apart", {flow(23e3, 44e3), flow(24e3, 35e3), flow(130e3, 150e3), flow(21e3, 35e3)},
         {false, false, true, false}},
    };
    for (const Case& c : cases) {
        std::vector<bool> flagged;
        for (const OutlierFinding& finding : findOutliers(c.flows)) flagged.push_back(finding.byRoundTrip);
        EXPECT_EQ(flagged, c.flagged) << c.what;
    }
}

}  // namespace
}  // namespace ramblet
