// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "summary.hpp"
#include "roundtripstats.hpp"

namespace ramblet {
namespace {

// Feeds in more than twice exactSampleCap samples, so the store of exact samples is given up and
// the percentiles must come from the buckets. They are checked against a sorted copy of every
// value, while min, max, mean and the histogram rows must stay exact.
TEST(PingBounds, PercentilesPastTheCapStayWithinTheStatedError) {
    // A fixed seed gives the same samples on every run, so a failure can be reproduced.
    std::mt19937_64 random(7);
    std::lognormal_distribution<double> spread(11.0, 1.5);  // round trips around 60 µs, a long tail
    RoundTripStats stats;
    std::vector<std::int64_t> all;
    const std::size_t count = RoundTripStats::exactSampleCap * 2 + 3;
    for (std::size_t i = 0; i < count; ++i) {
        // The cast truncates toward zero, and a lognormal draw is never negative, so every value
        // is at least 0.
        const auto value = static_cast<std::int64_t>(spread(random));
        all.push_back(value);
        addRoundTrip(stats, value);
    }
    EXPECT_TRUE(stats.exact.empty());
    std::sort(all.begin(), all.end());
    for (const double percent : {50.0, 90.0, 99.0}) {
        // Nearest rank: ceil(percent / 100 × count), which is 1-based. For example, with 1000
        // samples the 90th percentile is rank 900, which is all[899].
        const auto rank = static_cast<std::size_t>(std::ceil(percent / 100 * static_cast<double>(count)));
        const auto exact = static_cast<double>(all[rank - 1]);
        // The allowed error is 1/512 of the true value plus 1 ns. For a true 60,000 ns that is
        // about 118 ns.
        EXPECT_NEAR(roundTripPercentile(stats, percent), exact, exact / 512 + 1) << percent;
    }
    EXPECT_EQ(stats.min, all.front());
    EXPECT_EQ(stats.max, all.back());
    double sum = 0;
    for (const std::int64_t value : all) sum += static_cast<double>(value);
    // The tolerance is relative, since two sums of the same doubles taken in a different order can
    // differ in their last bits.
    EXPECT_NEAR(stats.mean, sum / static_cast<double>(count), 1e-6 * stats.mean);
    std::uint64_t rows = 0;
    // Every sample lands in exactly one row, so the row counts add up to the number of samples.
    for (const HistogramRow& row : histogramRows(stats)) rows += row.count;
    EXPECT_EQ(rows, count);
}

// Ranks in whole numbers: in floating point, 99.9% of 1000 samples lands on the 1000th.
TEST(PingBounds, FractionalPercentilesTakeTheirOwnRank) {
    RoundTripStats stats;
    // Each value 1 to 1000 appears once, so the k-th smallest is k and the expected percentile
    // equals its rank. For example, 99.95% of 1000 is 999.5, which rounds up to rank 1000.
    for (std::int64_t value = 1; value <= 1000; ++value) addRoundTrip(stats, value);
    const std::pair<double, double> cases[] = {{0, 1}, {0.1, 1}, {50, 500}, {99, 990}, {99.9, 999}, {99.95, 1000}, {100, 1000}};
    for (const auto& [percent, value] : cases) EXPECT_EQ(roundTripPercentile(stats, percent), value) << percent;
    // With 10,000 values, 99.9% is rank 9990 and 99.99% is rank 9999.
    for (std::int64_t value = 1001; value <= 10'000; ++value) addRoundTrip(stats, value);
    EXPECT_EQ(roundTripPercentile(stats, 99.9), 9990);
    EXPECT_EQ(roundTripPercentile(stats, 99.99), 9999);
}

// The compact form keeps no samples: its percentiles come from the histogram, within 1/64 of
// the exact ones, and everything that reads the samples sees each of them once.
TEST(PingBounds, CompactRoundTripsKeepNoSamplesAndStayWithinTheHistogramsBound) {
    std::mt19937_64 random(11);
    std::lognormal_distribution<double> spread(13.0, 1.0);
    // The compact form and the default form get the same values; the default form serves as the
    // reference.
    RoundTripStats compact = compactRoundTrips();
    RoundTripStats exact;
    std::vector<std::int64_t> all;
    for (int i = 0; i < 20'000; ++i) {
        const auto value = static_cast<std::int64_t>(spread(random));
        all.push_back(value);
        addRoundTrip(compact, value);
        addRoundTrip(exact, value);
    }
    EXPECT_TRUE(compact.exact.empty());
    EXPECT_TRUE(compact.buckets.empty());
    for (const double percent : {0.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
        const double truth = roundTripPercentile(exact, percent);
        EXPECT_NEAR(roundTripPercentile(compact, percent), truth, truth / 64 + 1) << percent;
    }
    EXPECT_EQ(compact.min, exact.min);
    EXPECT_EQ(compact.max, exact.max);
    // Mean, deviation and jitter must match to within DOUBLE_EQ's few ULPs, not the histogram's
    // 1/64, so the compact form keeps them from the values themselves.
    EXPECT_DOUBLE_EQ(compact.mean, exact.mean);
    EXPECT_DOUBLE_EQ(roundTripDeviation(compact), roundTripDeviation(exact));
    EXPECT_DOUBLE_EQ(roundTripJitter(compact), roundTripJitter(exact));
    std::uint64_t seen = 0;
    // Each callback gives a value and how many samples share it, so the counts must add up to the
    // number of samples.
    forEachRoundTrip(compact, [&](std::int64_t, std::uint64_t count) { seen += count; });
    EXPECT_EQ(seen, all.size());
    std::uint64_t rows = 0;
    for (const HistogramRow& row : histogramRows(compact)) rows += row.count;
    EXPECT_EQ(rows, all.size());
    // A value past the histogram's top is still seen, as the largest one.
    addRoundTrip(compact, LogLinearHistogram::topValue + 5);
    // Starting at 0 is enough, since no round trip fed in is negative.
    std::int64_t largest = 0;
    forEachRoundTrip(compact, [&](std::int64_t value, std::uint64_t) { largest = std::max(largest, value); });
    EXPECT_EQ(largest, LogLinearHistogram::topValue + 5);
}

// Checks values from 0 through INT64_MAX: each bucket index is below bucketCount, low ≤ value ≤
// high, and the width is at most low/256 + 1. Each bucket also starts one past the previous one's
// high, so the buckets leave no gap and no overlap.
TEST(PingBounds, BucketsCoverEveryValueOnce) {
    for (const std::int64_t value : {std::int64_t{0}, std::int64_t{1}, std::int64_t{255}, std::int64_t{256},
                                     std::int64_t{257}, std::int64_t{1'000'000}, std::int64_t{123'456'789'012},
                                     INT64_MAX}) {
        const std::size_t bucket = RoundTripStats::Scale::bucket(value);
        ASSERT_LT(bucket, RoundTripStats::bucketCount) << value;
        EXPECT_LE(RoundTripStats::Scale::low(bucket), value);
        EXPECT_GE(RoundTripStats::Scale::high(bucket), value);
        // For a low of 1,000,000 ns, the bucket may span at most 3,907 ns.
        EXPECT_LE(static_cast<double>(RoundTripStats::Scale::high(bucket) - RoundTripStats::Scale::low(bucket)), static_cast<double>(RoundTripStats::Scale::low(bucket)) / 256 + 1);
        if (bucket > 0) {
            EXPECT_EQ(RoundTripStats::Scale::high(bucket - 1) + 1, RoundTripStats::Scale::low(bucket)) << value;
        }
    }
}

}  // namespace
}  // namespace ramblet
