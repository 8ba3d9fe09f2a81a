// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "loglinearhistogram.hpp"

namespace ramblet {
namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// The exact nearest-rank percentile of sorted values.
std::int64_t exactPercentile(const std::vector<std::int64_t>& sorted, double percent) {
    const auto count = static_cast<double>(sorted.size());
    // Nearest-rank percentile: the rank is ceil(percent × count / 100), never below 1. For
    // example, 1000 values at 99.9 give rank 999, the 999th smallest value.
    std::size_t rank = 1;
    // At 100 the largest value is taken. At 0 the rank stays 1, the smallest value.
    if (percent >= 100)
        rank = sorted.size();
    else if (percent > 0)
        rank = std::max<std::size_t>(static_cast<std::size_t>(std::ceil(percent * count / 100)), 1);
    return sorted[rank - 1];
}

// Pairs a name, printed when a check fails, with the raw values that are recorded and later sorted
// for the exact answer.
struct Distribution {
    std::string name;
    std::vector<std::int64_t> values;
};

// Six data sets drawn from a fixed seed, so every run sees the same values. They are: a dense
// uniform range, a long tail, two spikes, values below 32, values spread evenly in log up to a
// minute, and a single value.
std::vector<Distribution> distributions() {
    std::vector<Distribution> all;
    std::mt19937_64 random(21);

    Distribution uniform{"uniform 1 ns to 100 us", {}};
    for (std::int64_t v = 1; v <= 100'000; ++v) uniform.values.push_back(v);
    all.push_back(uniform);

    Distribution tail{"lognormal around 60 us with a long tail", {}};
    // With a log mean of 11, the median is e^11, about 59,900 ns, which is the "around 60 us" in
    // the name.
    std::lognormal_distribution<double> spread(11.0, 1.5);
    for (int i = 0; i < 50'000; ++i) tail.values.push_back(static_cast<std::int64_t>(spread(random)));
    all.push_back(tail);

    Distribution bimodal{"900 at 100 us, 100 at 10 ms", {}};
    // 900 values at 100 us and 100 at 10 ms. Rank 900 (p90) lands on the first spike and rank 990
    // (p99) on the second, so the estimate must not blur across the gap.
    bimodal.values.assign(900, 100'000);
    bimodal.values.insert(bimodal.values.end(), 100, 10'000'000);
    all.push_back(bimodal);

    Distribution tiny{"below the first power cut, 0 to 31 ns", {}};
    // Each value v from 0 to 31 is repeated v % 3 + 1 times. These small values must come back
    // exact, since a tolerance of exact/64 is below 1 here.
    for (std::int64_t v = 0; v < 32; ++v) tiny.values.insert(tiny.values.end(), static_cast<std::size_t>(v % 3 + 1), v);
    all.push_back(tiny);

    Distribution wide{"uniform in log from 1 ns to a minute", {}};
    // The exponent is uniform over [0, log2(6e10)), so exp2 gives values from 1 ns up to nearly 60
    // s, with about as many in each power of two.
    std::uniform_real_distribution<double> exponent(0, std::log2(60e9));
    for (int i = 0; i < 20'000; ++i) wide.values.push_back(static_cast<std::int64_t>(std::exp2(exponent(random))));
    all.push_back(wide);

    Distribution single{"one value", {12'345'678}};
    all.push_back(single);
    return all;
}

TEST(LogLinearHistogram, PercentilesOfKnownDistributionsAreWithinOneSixtyFourth) {
    // Taken by reference because the values are sorted in place after recording, which
    // exactPercentile needs.
    for (Distribution& distribution : distributions()) {
        LogLinearHistogram histogram;
        for (const std::int64_t value : distribution.values) record(histogram, value);
        std::sort(distribution.values.begin(), distribution.values.end());
        for (const double percent : {0.0, 1.0, 25.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
            const auto estimate = percentile(histogram, percent);
            ASSERT_TRUE(estimate) << distribution.name;
            const auto exact = static_cast<double>(exactPercentile(distribution.values, percent));
            EXPECT_FALSE(estimate->beyondRange) << distribution.name << " p" << percent;
            // The bound scales with the exact value, so an exact value of 0 must be estimated as
            // exactly 0.
            EXPECT_LE(std::abs(estimate->nanos - exact), exact / 64)
                << distribution.name << " p" << percent << ": " << estimate->nanos << " for " << exact;
        }
        // Count, min, max and mean are checked exactly, not to bucket width.
        EXPECT_EQ(histogram.count, distribution.values.size()) << distribution.name;
        EXPECT_EQ(histogram.clamped, 0u) << distribution.name;
        EXPECT_EQ(histogram.min, distribution.values.front()) << distribution.name;
        EXPECT_EQ(histogram.max, distribution.values.back()) << distribution.name;
        // Summed in long double so the reference mean loses little precision over up to 100,000
        // values.
        long double sum = 0;
        for (const std::int64_t value : distribution.values) sum += static_cast<long double>(value);
        const double exactMean = static_cast<double>(sum / static_cast<long double>(distribution.values.size()));
        EXPECT_DOUBLE_EQ(mean(histogram).value(), exactMean) << distribution.name;
    }
}

TEST(LogLinearHistogram, BucketsTileTheRangeWithinTheStatedWidth) {
    // Each run is kept per target and flow, at most 16 KiB in all; the histogram takes half.
    EXPECT_LE(sizeof(LogLinearHistogram), 8 * 1024 + 64u);
    // Buckets start at zero.
    EXPECT_EQ(LogLinearHistogram::Scale::low(0), 0);
    // Every bucket must have low ≤ high, both of its ends must map back to it, and it must start
    // one past the previous bucket's high. Together these cover 0 to topValue − 1 with no gap or
    // overlap.
    for (std::size_t bucket = 0; bucket < LogLinearHistogram::bucketCount; ++bucket) {
        const std::int64_t low = LogLinearHistogram::Scale::low(bucket), high = LogLinearHistogram::Scale::high(bucket);
        ASSERT_LE(low, high) << bucket;
        EXPECT_EQ(LogLinearHistogram::Scale::bucket(low), bucket);
        EXPECT_EQ(LogLinearHistogram::Scale::bucket(high), bucket);
        if (bucket > 0) {
            EXPECT_EQ(LogLinearHistogram::Scale::high(bucket - 1) + 1, low) << bucket;
        }
        // Below 32 each bucket holds one value. From 32 up, a bucket is at most low/32 wide; for
        // example, a bucket starting at 1024 is at most 32 values wide.
        if (low >= 32) {
            EXPECT_LE(high - low + 1, low / 32) << bucket;
        } else {
            EXPECT_EQ(low, high) << bucket;
        }
    }
    // The last bucket ends just below topValue, so topValue itself is the first value clamped.
    EXPECT_EQ(LogLinearHistogram::Scale::high(LogLinearHistogram::bucketCount - 1), LogLinearHistogram::topValue - 1);
}

TEST(LogLinearHistogram, ExtremesAreCountedAndValuesPastTheTopFlagged) {
    struct Case {
        std::int64_t value;
        std::int64_t kept;  // what min, max and the estimate hold
        bool clamped;
    };
    // The cases cover the 31/32 edge between one-wide and wider buckets, the last value in range,
    // the first value clamped, the largest int64, and a negative value kept as 0.
    const Case cases[] = {
        {0, 0, false},
        {1, 1, false},
        {31, 31, false},
        {32, 32, false},
        {LogLinearHistogram::topValue - 1, LogLinearHistogram::topValue - 1, false},
        {LogLinearHistogram::topValue, LogLinearHistogram::topValue, true},
        {int64Max, int64Max, true},
        {-5, 0, false},  // a round trip is never shorter than nothing
    };
    // A fresh histogram per case, so count, min and max each reflect one value.
    for (const Case& c : cases) {
        LogLinearHistogram histogram;
        record(histogram, c.value);
        EXPECT_EQ(histogram.count, 1u) << c.value;
        EXPECT_EQ(histogram.clamped, c.clamped ? 1u : 0u) << c.value;
        EXPECT_EQ(histogram.min, c.kept) << c.value;
        EXPECT_EQ(histogram.max, c.kept) << c.value;
        EXPECT_EQ(mean(histogram).value(), static_cast<double>(c.kept)) << c.value;
        const auto median = percentile(histogram, 50).value();
        EXPECT_EQ(median.beyondRange, c.clamped) << c.value;
        // One value: min and max hold the estimate to it exactly.
        EXPECT_EQ(median.nanos, static_cast<double>(c.kept)) << c.value;
    }

    // Many of the largest values do not wrap the sum; ordinary values keep their bound.
    LogLinearHistogram mixed;
    // 96 values at 1 ms and 4 clamped values. Rank 96 is still 1 ms, while rank 97 falls on a
    // clamped value and reports int64Max with beyondRange set.
    for (int i = 0; i < 96; ++i) record(mixed, 1'000'000);
    for (int i = 0; i < 4; ++i) record(mixed, int64Max);
    EXPECT_EQ(mixed.count, 100u);
    EXPECT_EQ(mixed.clamped, 4u);
    // The expected mean is computed in double, since four int64Max values added as integers would
    // overflow.
    EXPECT_DOUBLE_EQ(mean(mixed).value(), (96 * 1e6 + 4 * static_cast<double>(int64Max)) / 100);
    const auto p96 = percentile(mixed, 96).value();
    EXPECT_FALSE(p96.beyondRange);
    EXPECT_LE(std::abs(p96.nanos - 1e6), 1e6 / 64);
    const auto p97 = percentile(mixed, 97).value();
    EXPECT_TRUE(p97.beyondRange);
    EXPECT_EQ(p97.nanos, static_cast<double>(int64Max));
}

// An empty histogram gives no mean and no percentile rather than a zero.
TEST(LogLinearHistogram, EmptyHasNoMeanNorPercentile) {
    const LogLinearHistogram empty;
    EXPECT_FALSE(mean(empty));
    EXPECT_FALSE(percentile(empty, 50));
}

// Compares the bucket storage (firstBucket and spanCounts) too, so a merge must lay out its counts
// just as recording the same values would.
bool sameContents(const LogLinearHistogram& a, const LogLinearHistogram& b) {
    return a.firstBucket == b.firstBucket && a.spanCounts == b.spanCounts && a.count == b.count && a.clamped == b.clamped && a.min == b.min &&
           a.max == b.max && a.sum == b.sum;
}

TEST(LogLinearHistogram, MergeEqualsRecordingBoth) {
    std::mt19937_64 random(5);
    // The range reaches 2e11, above topValue, so some values are clamped. The second set is
    // divided by 1000 and gets 0 and int64Max added at the end.
    std::uniform_int_distribution<std::int64_t> anyValue(0, 200'000'000'000);  // some past the top
    std::vector<std::int64_t> first, second;
    for (int i = 0; i < 3000; ++i) first.push_back(anyValue(random));
    for (int i = 0; i < 1000; ++i) second.push_back(anyValue(random) / 1000);
    second.push_back(0);
    second.push_back(int64Max);

    LogLinearHistogram a, b, both;
    for (const std::int64_t value : first) {
        record(a, value);
        record(both, value);
    }
    for (const std::int64_t value : second) {
        record(b, value);
        record(both, value);
    }
    // Ensures the merge is also tested on clamped counts.
    ASSERT_GT(both.clamped, 0u);
    LogLinearHistogram merged = a;
    merge(merged, b);
    EXPECT_TRUE(sameContents(merged, both));
    // Compared exactly, since equal contents must give equal estimates.
    for (const double percent : {1.0, 50.0, 99.0, 100.0}) {
        EXPECT_EQ(percentile(merged, percent)->nanos, percentile(both, percent)->nanos) << percent;
    }

    // An empty side changes nothing, whichever side it is: its zero min is no value.
    LogLinearHistogram small;
    record(small, 700);
    record(small, 900);
    LogLinearHistogram fromEmpty;
    // Merging into an empty histogram must take the other side's min of 700, not keep its own
    // zero.
    merge(fromEmpty, small);
    EXPECT_TRUE(sameContents(fromEmpty, small));
    EXPECT_EQ(fromEmpty.min, 700);
    LogLinearHistogram intoFull = small;
    // The reverse case: merging in an empty histogram must leave min at 700 instead of lowering it
    // to zero.
    merge(intoFull, LogLinearHistogram{});
    EXPECT_TRUE(sameContents(intoFull, small));
    EXPECT_EQ(intoFull.min, 700);
}

}  // namespace
}  // namespace ramblet
