// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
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

TEST(FlowOutliers, LossThatStandsOutIsFlaggedAndChanceIsNot) {
    struct Case {
        const char* what;
        std::vector<FlowFigures> flows;
        std::vector<bool> flagged;
    };
    std::vector<FlowFigures> sixteen = lossOnly({});
    for (int i = 0; i < 16; ++i) sixteen.push_back({10, (i == 3 || i == 11) ? 10u : 0u, 0, 0, 0});
    std::vector<bool> sixteenFlagged(16, false);
    sixteenFlagged[3] = sixteenFlagged[11] = true;
    const Case cases[] = {
        {"one flow: nothing to compare", lossOnly({{10, 10}}), {false}},
        {"one loss where none are lost elsewhere is chance", lossOnly({{10, 1}, {10, 0}, {10, 0}, {10, 0}}),
         {false, false, false, false}},
        {"a flow that loses everything among clean ones", lossOnly({{10, 0}, {10, 10}, {10, 0}, {10, 0}}),
         {false, true, false, false}},
        {"two dead flows of sixteen, each against the others pooled", sixteen, sixteenFlagged},
        {"even loss everywhere flags none", lossOnly({{100, 30}, {100, 25}, {100, 35}, {100, 28}}),
         {false, false, false, false}},
        {"too few probes to tell", lossOnly({{2, 2}, {2, 0}, {2, 0}}), {false, false, false}},
        {"the clean flow beside lossy ones is never flagged, being one-sided", lossOnly({{50, 0}, {50, 40}, {50, 45}}),
         {false, true, true}},
        {"nothing settled", lossOnly({{0, 0}, {0, 0}}), {false, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(flaggedByLoss(c.flows), c.flagged) << c.what;
}

TEST(FlowOutliers, TheLaplaceEstimateKeepsOneLossFromBeingDamning) {
    // Without the estimate, the others' rate would be 0 and any loss impossible by chance.
    const std::vector<OutlierFinding> findings = findOutliers(lossOnly({{1000, 1}, {1000, 0}}));
    EXPECT_FALSE(findings[0].byLoss);
    EXPECT_GT(findings[0].lossChance, lossThreshold);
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
        {"too few in a flow compared", {flow(1e6, 1.2e6, 5), flow(1e6, 1.2e6), flow(5e6, 6e6)},
         {false, false, false}},
        {"all alike", {flow(1e6, 1.2e6), flow(1e6, 1.2e6), flow(1e6, 1.2e6)}, {false, false, false}},
    };
    for (const Case& c : cases) {
        std::vector<bool> flagged;
        for (const OutlierFinding& finding : findOutliers(c.flows)) flagged.push_back(finding.byRoundTrip);
        EXPECT_EQ(flagged, c.flagged) << c.what;
    }
}

}  // namespace
}  // namespace ramblet
