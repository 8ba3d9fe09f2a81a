// SPDX-License-Identifier: MIT
// A run's summary: every figure the views show, derived once from its plan and result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loglinearhistogram.hpp"
#include "probefixtures.hpp"
#include "summary.hpp"
#include "summaryfixtures.hpp"

namespace ramblet {
namespace {

TEST(Summary, PercentilesDeviationAndJitterFollowTheirDefinitions) {
    PingTally tally = sentTally(101);
    // Round trips 1..100 µs, in send order 100, 99, ... 1; probe 100 lost.
    for (std::uint64_t i = 0; i < 100; ++i) addRoundTrip(tally.roundTrips, static_cast<std::int64_t>(100 - i) * 1000);
    tally.received = 100;
    const RoundTripSummary s = roundTripSummary(tally.roundTrips);
    EXPECT_EQ(s.samples, 100u);
    EXPECT_DOUBLE_EQ(s.min, 1000);
    EXPECT_DOUBLE_EQ(s.max, 100'000);
    EXPECT_DOUBLE_EQ(s.avg, 50'500);
    EXPECT_DOUBLE_EQ(s.p50, 50'000);
    EXPECT_DOUBLE_EQ(s.p90, 90'000);
    EXPECT_DOUBLE_EQ(s.p99, 99'000);
    EXPECT_NEAR(s.mdev, 28'866.07, 0.01);
    EXPECT_DOUBLE_EQ(s.jitter, 1000);

    PingTally one = sentTally(1);
    addRoundTrip(one.roundTrips, 7000);
    const RoundTripSummary single = roundTripSummary(one.roundTrips);
    EXPECT_DOUBLE_EQ(single.p99, 7000);
    EXPECT_DOUBLE_EQ(single.mdev, 0);
    EXPECT_DOUBLE_EQ(single.jitter, 0);
}

TEST(Summary, AddingUpFlowsKeepsCountsAndRoundTripFiguresExact) {
    std::vector<FlowResult> flows(3);
    flows[0].tally = tallyOf(4, {1'000'000, 3'000'000});
    flows[1].tally = tallyOf(4, {2'000'000, 2'000'000, 2'000'000, 10'000'000});
    flows[2].tally = tallyOf(4, {}, 2);
    flows[0].tally.roundTrips = compactRoundTrips();  // as a run over many keeps them
    addRoundTrip(flows[0].tally.roundTrips, 1'000'000);
    addRoundTrip(flows[0].tally.roundTrips, 3'000'000);
    const PingTally sum = addedUp(flows);
    EXPECT_EQ(sum.transmitted, 12u);
    EXPECT_EQ(sum.received, 6u);
    EXPECT_EQ(sum.errors, 2u);
    EXPECT_EQ(sum.lost(), 6u);
    EXPECT_EQ(sum.roundTrips.samples, 6u);
    EXPECT_EQ(sum.roundTrips.min, 1'000'000);
    EXPECT_EQ(sum.roundTrips.max, 10'000'000);
    EXPECT_DOUBLE_EQ(sum.roundTrips.mean, 20'000'000.0 / 6);
    // The population deviation of all six, as if they had been one flow.
    const double mean = 20'000'000.0 / 6;
    double squares = 0;
    for (const double value : {1e6, 3e6, 2e6, 2e6, 2e6, 10e6}) squares += (value - mean) * (value - mean);
    EXPECT_NEAR(roundTripDeviation(sum.roundTrips), std::sqrt(squares / 6), 1e-3);
}

TEST(Summary, RoundTripsFallInTheirFixedBuckets) {
    struct Case {
        std::int64_t nanos;
        std::size_t bucket;  // index into perBucket; the last one is +Inf
    };
    const std::size_t inf = roundTripBounds.size();
    // Exact round trips: a bound holds what equals it, the next what is just above.
    const Case exact[] = {{0, 0}, {100'000, 0}, {100'001, 1}, {999'999, 3}, {1'000'000, 3}, {1'000'001, 4},
                          {5'000'000'000, inf - 1}, {5'000'000'001, inf}, {INT64_MAX, inf}};
    for (const Case& c : exact) {
        RoundTripStats stats;
        addRoundTrip(stats, c.nanos);
        const RoundTripBuckets buckets = roundTripBuckets(stats);
        EXPECT_EQ(buckets.perBucket[c.bucket], 1u) << c.nanos;
        EXPECT_EQ(buckets.count, 1u);
    }
    // A log-linear histogram: away from a bound by more than its bucket's width, exact too.
    LogLinearHistogram histogram;
    for (std::size_t i = 0; i < roundTripBounds.size(); ++i) {
        record(histogram, roundTripBounds[i].nanos / 10 * 9);
        record(histogram, roundTripBounds[i].nanos / 10 * 11);
    }
    record(histogram, INT64_MAX);  // past the histogram's top
    const RoundTripBuckets fromHistogram = roundTripBuckets(histogram);
    EXPECT_EQ(fromHistogram.perBucket[0], 1u);
    for (std::size_t i = 1; i < roundTripBounds.size(); ++i) EXPECT_EQ(fromHistogram.perBucket[i], 2u) << i;
    EXPECT_EQ(fromHistogram.perBucket[inf], 2u);
    EXPECT_EQ(fromHistogram.count, roundTripBounds.size() * 2 + 1);
    EXPECT_DOUBLE_EQ(fromHistogram.sumSeconds, static_cast<double>(histogram.sum) / 1e9);
}

TEST(Summary, RoundTripsPastTheTallysExactKeepStillLandRight) {
    RoundTripStats stats;
    const std::size_t pairs = RoundTripStats::exactSampleCap / 2 + 10;
    for (std::size_t i = 0; i < pairs; ++i) {
        addRoundTrip(stats, 50'000);
        addRoundTrip(stats, 2'000'000);
    }
    ASSERT_TRUE(stats.exact.empty());
    const RoundTripBuckets buckets = roundTripBuckets(stats);
    EXPECT_EQ(buckets.perBucket[0], pairs);
    EXPECT_EQ(buckets.perBucket[4], pairs);
    EXPECT_EQ(buckets.count, 2 * pairs);
    EXPECT_NEAR(buckets.sumSeconds, static_cast<double>(pairs) * 2.05e-3, static_cast<double>(pairs) * 2.05e-3 / 256);
}

// The loss is a share of the probes whose wait ended: those still waiting, or within their wait
// when the run stopped, are neither lost nor answered yet.
TEST(Summary, LossIsAShareOfTheSettledProbesAlone) {
    struct Case {
        std::uint64_t waiting, unansweredWhenStopped;
        std::uint64_t settled, lost;
        std::optional<double> lossPercent;
    };
    const Case cases[] = {
        {0, 0, 10, 6, 60.0},
        {2, 0, 8, 4, 50.0},
        {0, 4, 6, 2, 100.0 / 3},
        {3, 3, 4, 0, 0.0},
    };
    for (const Case& c : cases) {
        PingTally tally = tallyOf(10, {1'000, 2'000, 3'000, 4'000});
        tally.waiting = c.waiting;
        tally.unansweredWhenStopped = c.unansweredWhenStopped;
        const TallySummary figures = summarizeTally(tally);
        EXPECT_EQ(figures.settled, c.settled) << c.waiting << "/" << c.unansweredWhenStopped;
        EXPECT_EQ(figures.settled, settledProbes(tally));
        EXPECT_EQ(figures.lost, c.lost);
        EXPECT_EQ(figures.lossPercent.has_value(), c.lossPercent.has_value());
        if (c.lossPercent && figures.lossPercent) {
            EXPECT_DOUBLE_EQ(*figures.lossPercent, *c.lossPercent);
        }
    }
    // None settled: no loss to state.
    PingTally unsettled = tallyOf(3, {});
    unsettled.waiting = 1;
    unsettled.unansweredWhenStopped = 2;
    EXPECT_EQ(summarizeTally(unsettled).settled, 0u);
    EXPECT_FALSE(summarizeTally(unsettled).lossPercent);
}

// A tally whose flow got `strays` datagrams that were no probe of it, `errors` refused sends and
// `answered` of `sent` probes answered.
PingTally flowTally(std::uint64_t strays, std::uint64_t errors = 0, std::uint64_t sent = 4, std::uint64_t answered = 4) {
    PingTally tally = tallyOf(sent, std::vector<std::int64_t>(answered, 1'000'000));
    tally.strays = strays;
    tally.errors = errors;
    tally.errorsByKind = {};
    tally.errorsByKind[ErrorKind::sendRefused] = errors;
    return tally;
}

// A stray counts once: on its flow, which its target adds up; the run adds those of no target.
TEST(Summary, EachStrayCountsOnceOnItsFlowItsTargetAndTheRun) {
    struct Case {
        std::string what;
        std::vector<std::vector<std::uint64_t>> flowStrays;  // per target, per flow
        std::uint64_t runStrays;
        std::vector<std::uint64_t> targetStrays;
        std::uint64_t total;
    };
    const Case cases[] = {
        {"none", {{0}, {0}}, 0, {0, 0}, 0},
        {"from no target alone", {{0}, {0}}, 5, {0, 0}, 5},
        {"on the flows of one target", {{10, 10}}, 0, {20}, 20},
        {"everywhere", {{3, 4}, {0, 5}}, 7, {7, 5}, 19},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<PingTally>> flows;
        for (const auto& target : c.flowStrays) {
            flows.emplace_back();
            for (const std::uint64_t strays : target) flows.back().push_back(flowTally(strays));
        }
        const RunSummary summary = summarizeRun(sharedPlan(static_cast<int>(c.flowStrays.front().size())),
                                                sharedRun(flows, c.runStrays), someContext(RunShape::severalTargets));
        ASSERT_EQ(summary.targets.size(), c.targetStrays.size()) << c.what;
        for (std::size_t t = 0; t < c.targetStrays.size(); ++t) {
            EXPECT_EQ(summary.targets[t].figures.strays, c.targetStrays[t]) << c.what << " target " << t;
            for (std::size_t f = 0; f < c.flowStrays[t].size(); ++f)
                EXPECT_EQ(summary.targets[t].flows[f].figures.strays, c.flowStrays[t][f]) << c.what;
        }
        EXPECT_EQ(summary.straysFromNoTarget, c.runStrays) << c.what;
        EXPECT_EQ(summary.strays, c.total) << c.what;
    }
}

TEST(Summary, ATargetAnswersWhenAnyReplyCameAndWithADeadlineTheWholeCount) {
    struct Case {
        std::uint64_t received;
        std::int64_t count, deadline;
        bool answered;
    };
    const Case cases[] = {
        {0, 0, 0, false}, {1, 0, 0, true},   {1, 5, 0, true},           {4, 5, 1'000'000'000, false},
        {5, 5, 1'000'000'000, true}, {0, 5, 1'000'000'000, false}, {3, 0, 1'000'000'000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answeredAsAsked(c.received, c.count, c.deadline), c.answered)
            << c.received << " of " << c.count << ", deadline " << c.deadline;

    // Every target, its flows added up: one that answered short of its count by the deadline fails the run.
    RunPlan plan = sharedPlan(2);
    plan.count = 8;
    plan.deadline = 2'000'000'000;
    const auto run = [&](std::uint64_t secondFlowAnswered) {
        return summarizeRun(plan, sharedRun({{flowTally(0), flowTally(0, 0, 4, secondFlowAnswered)}, {flowTally(0), flowTally(0)}}),
                            someContext(RunShape::severalTargets));
    };
    const RunSummary whole = run(4);
    EXPECT_TRUE(whole.targets[0].answered);
    EXPECT_TRUE(whole.everyTargetAnswered);
    const RunSummary short1 = run(3);
    EXPECT_FALSE(short1.targets[0].answered);
    EXPECT_TRUE(short1.targets[1].answered);
    EXPECT_FALSE(short1.everyTargetAnswered);
}

// Errors by kind are the tally's own, added up over the flows as their total is.
TEST(Summary, ErrorsByKindAddUpOverTheFlows) {
    PingTally refused = flowTally(0);
    refused.errors = 3;
    refused.errorsByKind[ErrorKind::refused] = 3;
    const RunSummary summary =
        summarizeRun(sharedPlan(2), sharedRun({{flowTally(0, 2), refused}}), someContext(RunShape::oneTarget));
    const TallySummary& target = summary.targets.front().figures;
    EXPECT_EQ(target.errors, 5u);
    EXPECT_EQ(target.errorsByKind[ErrorKind::sendRefused], 2u);
    EXPECT_EQ(target.errorsByKind[ErrorKind::refused], 3u);
    EXPECT_EQ(target.errorsByKind.total(), target.errors);
}

// The outlier test runs over a target's flows when it has several, and not over the pinned flow
// and the fresh ports of a --fresh run.
TEST(Summary, TheOutlierTestRunsOverSeveralFlowsOfATarget) {
    std::vector<PingTally> flows(4, flowTally(0, 0, 200, 200));
    flows[2] = flowTally(0, 0, 200, 120);  // 80 lost where the others lost none
    const RunSummary several = summarizeRun(sharedPlan(4), sharedRun({flows}), someContext(RunShape::oneTarget));
    const TargetSummary& target = several.targets.front();
    EXPECT_TRUE(target.showsFlows);
    for (std::size_t f = 0; f < flows.size(); ++f) {
        ASSERT_TRUE(target.flows[f].outlier) << f;
        EXPECT_EQ(target.flows[f].outlier->byLoss, f == 2) << f;
    }

    const RunSummary one = summarizeRun(sharedPlan(1), sharedRun({{flows[2]}}), someContext(RunShape::oneTarget));
    EXPECT_FALSE(one.targets.front().flows.front().outlier);
    EXPECT_FALSE(one.targets.front().showsFlows);

    RunPlan freshPlan = sharedPlan(1);
    freshPlan.fresh = true;
    RunResult freshRun = sharedRun({{flows[0], flows[2]}});
    freshRun.targets.front().flows[1].fresh = true;
    RunContext context = someContext(RunShape::oneTarget);
    FreshWatch watch;
    watch.pinnedAnswers = 3;
    context.fresh = {watch};
    const RunSummary fresh = summarizeRun(freshPlan, freshRun, context);
    EXPECT_TRUE(fresh.targets.front().showsFlows);
    for (const FlowSummary& flow : fresh.targets.front().flows) EXPECT_FALSE(flow.outlier);
    ASSERT_TRUE(fresh.targets.front().fresh);
    EXPECT_EQ(fresh.targets.front().fresh->outcome, FreshOutcome::answering);
    EXPECT_EQ(fresh.targets.front().fresh->pinnedPort, std::optional<std::uint16_t>(40000));
}

// What is shown of the settings: nothing where nothing was set, and the cap over all targets
// only for a run of several, which it holds (not a list of one).
TEST(Summary, ShownSettingsLeaveOutWhatWasNotSet) {
    RunPlan plan;
    plan.rate = 1000;
    const ShownSettings plain = summarizeRun(plan, {}, someContext()).settings;
    EXPECT_FALSE(plain.count);
    EXPECT_FALSE(plain.deadline);
    EXPECT_FALSE(plain.preload);
    EXPECT_FALSE(plain.source);
    EXPECT_FALSE(plain.family);
    EXPECT_FALSE(plain.rate);
    plan.count = 5, plan.deadline = 7, plan.preload = 2, plan.socket.source = "lo", plan.family = FamilyAsked::ipv6;
    const ShownSettings listOfOne = summarizeRun(plan, sharedRun({{PingTally{}}}), someContext(RunShape::severalTargets)).settings;
    EXPECT_FALSE(listOfOne.rate);
    const ShownSettings several =
        summarizeRun(plan, sharedRun({{PingTally{}}, {PingTally{}}}), someContext(RunShape::severalTargets)).settings;
    EXPECT_EQ(several.count, std::optional<std::int64_t>(5));
    EXPECT_EQ(several.deadline, std::optional<std::int64_t>(7));
    EXPECT_EQ(several.preload, std::optional<std::int64_t>(2));
    EXPECT_EQ(several.source, std::optional<std::string>("lo"));
    EXPECT_EQ(several.family, std::optional<std::string_view>("ipv6"));
    EXPECT_EQ(several.rate, std::optional<double>(1000));
}

}  // namespace
}  // namespace ramblet
