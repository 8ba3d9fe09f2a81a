// SPDX-License-Identifier: MIT
// A run's summary: every figure the views show, derived once from its plan and result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "loglinearhistogram.hpp"
#include "probefixtures.hpp"
#include "summary.hpp"
#include "summaryfixtures.hpp"

namespace ramblet {
namespace {

// A tally of `sent` probes of which those in `roundTrips` were answered, each in that many
// nanoseconds, and `errors` errors of kind other; the rest lost.
PingTally tallyOf(std::uint64_t sent, const std::vector<std::int64_t>& roundTrips, std::uint64_t errors = 0) {
    PingTally tally;
    tally.nextSequence = tally.transmitted = sent;
    tally.received = roundTrips.size();
    tally.errors = errors;
    tally.errorsByKind[ErrorKind::other] = errors;
    for (const std::int64_t nanos : roundTrips) addRoundTrip(tally.roundTrips, nanos);
    return tally;
}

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

}  // namespace
}  // namespace ramblet
