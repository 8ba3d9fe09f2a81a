// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace ramblet {

// The bucketing of both round-trip histograms: values below 2^SubBucketBits have a bucket each;
// from there every power of two is cut into 2^SubBucketBits buckets of equal width, each at most
// 1/2^SubBucketBits as wide as its lower bound, so that its middle is within 1/2^(SubBucketBits+1)
// of any value in it. A negative value falls in bucket 0 (a round trip is never shorter).
template <int SubBucketBits>
struct LogLinearScale {
    static constexpr int subBucketBits = SubBucketBits;
    static constexpr std::uint64_t subBuckets = std::uint64_t{1} << SubBucketBits;

    // How many buckets hold every value below 2^topExponent.
    static constexpr std::size_t bucketsBelow(int topExponent) {
        return std::size_t(topExponent - SubBucketBits + 1) << SubBucketBits;
    }

    static constexpr std::size_t bucket(std::int64_t nanos) {
        const auto value = static_cast<std::uint64_t>(nanos < 0 ? 0 : nanos);
        if (value < subBuckets) return static_cast<std::size_t>(value);
        const int exponent = 63 - std::countl_zero(value);  // at least SubBucketBits
        const int shift = exponent - SubBucketBits;
        const std::uint64_t within = (value >> shift) - subBuckets;
        return static_cast<std::size_t>((static_cast<std::uint64_t>(shift + 1) << SubBucketBits) + within);
    }

    // The values a bucket holds, both ends included, and the one that stands for them.
    static constexpr std::int64_t low(std::size_t bucket) {
        if (bucket < subBuckets) return static_cast<std::int64_t>(bucket);
        const std::uint64_t shift = (bucket >> SubBucketBits) - 1;
        const std::uint64_t within = bucket & (subBuckets - 1);
        return static_cast<std::int64_t>((subBuckets + within) << shift);
    }
    static constexpr std::int64_t high(std::size_t bucket) {
        if (bucket < subBuckets) return static_cast<std::int64_t>(bucket);
        const std::uint64_t shift = (bucket >> SubBucketBits) - 1;
        return low(bucket) + static_cast<std::int64_t>((std::uint64_t{1} << shift) - 1);
    }
    static constexpr std::int64_t middle(std::size_t bucket) { return low(bucket) + (high(bucket) - low(bucket)) / 2; }
};

// A single run's round trips past its exact samples: within 0.2 %.
using FineScale = LogLinearScale<8>;
// The compact form's: within 1/64, in at most 8 KiB.
using CompactScale = LogLinearScale<5>;

// The bucket that holds the value of rank `rank` (1 to the sum of `counts`), or nothing when the
// rank is past every bucket.
template <class Counts>
std::optional<std::size_t> bucketOfRank(const Counts& counts, std::uint64_t rank) {
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < std::size(counts); ++b) {
        seen += counts[b];
        if (seen >= rank) return b;
    }
    return std::nullopt;
}

// Round trips in nanoseconds, in at most 8 KiB however long the run, so that one can be kept per
// target and flow. Values below 32 have a bucket each; from there every power of two up to 2^36
// ns (68.7 s) is cut into 32 buckets of equal width, each at most 1/32 as wide as its lower bound.
// Only the buckets from the smallest value's to the largest's take memory (none before the first
// value): round trips that stay within a factor of 10 take about 110 of them, under 1 KiB.
// A percentile is the middle of the bucket that holds the nearest-rank value, held within min and
// max: it is within 1/64 (1.6 %) of the exact nearest-rank value, and exact below 32 ns.
// Count, min, max, sum and mean are exact. A value of 2^36 ns or more is still counted, and is in
// min, max, sum and mean, but its bucket is the clamped count above the top one: a percentile
// whose rank falls there is flagged, as the bound does not hold for it. A negative value counts
// as 0 (a round trip is never shorter).
struct LogLinearHistogram {
    using Scale = CompactScale;
    static constexpr int subBucketBits = Scale::subBucketBits;
    static constexpr int topExponent = 36;
    static constexpr std::int64_t topValue = std::int64_t{1} << topExponent;  // the first value clamped
    static constexpr std::size_t bucketCount = Scale::bucketsBelow(topExponent);

    // The counts of buckets firstBucket, firstBucket + 1 ...: exactly the span from the lowest
    // bucket that holds a value to the highest, so that two histograms of the same values hold
    // the same span whatever the order they came in.
    std::vector<std::uint64_t> spanCounts;
    std::size_t firstBucket = 0;
    std::uint64_t count = 0;    // every value recorded, clamped ones included
    std::uint64_t clamped = 0;  // values of topValue or more, in no bucket
    std::int64_t min = 0, max = 0;
    // Wide enough that no run's sum wraps: at most 2^64 values below 2^63 each.
    __extension__ unsigned __int128 sum = 0;
};

// How many values bucket `bucket` (0 to bucketCount - 1) holds.
inline std::uint64_t countIn(const LogLinearHistogram& histogram, std::size_t bucket) {
    const std::size_t at = bucket - histogram.firstBucket;  // wraps past the end below the span
    return at < histogram.spanCounts.size() ? histogram.spanCounts[at] : 0;
}

// Calls `each(bucket, count)` for every bucket that holds a value, from the lowest.
template <class Each>
void forEachBucket(const LogLinearHistogram& histogram, Each&& each) {
    for (std::size_t i = 0; i < histogram.spanCounts.size(); ++i)
        if (histogram.spanCounts[i]) each(histogram.firstBucket + i, histogram.spanCounts[i]);
}

void record(LogLinearHistogram& histogram, std::int64_t nanos);

// Adds what `from` holds to `into`, as if every value of both had been recorded into it.
void merge(LogLinearHistogram& into, const LogLinearHistogram& from);

// Nothing for an empty histogram.
std::optional<double> mean(const LogLinearHistogram& histogram);

struct PercentileEstimate {
    double nanos = 0;
    // The rank falls among the clamped values: all that is known is that the value is at least
    // topValue; nanos is then the largest value recorded, an upper bound.
    bool beyondRange = false;
};

// The nearest-rank percentile (`percent` from 0 to 100): the smallest value with at least that
// share of the values at or below it. Nothing for an empty histogram.
std::optional<PercentileEstimate> percentile(const LogLinearHistogram& histogram, double percent);

// The rank (1 to `count`) of the nearest-rank `percent` of `count` values, in whole numbers so that
// 99.9 % of 1,000 is rank 999, not the 1,000 that floating point gives; `percent` is taken to a
// millionth, and NaN or anything at or below 0 asks for the smallest value.
std::uint64_t nearestRank(double percent, std::uint64_t count);

// The value of rank `rank` (1 to count), as percentile() estimates it.
std::optional<PercentileEstimate> valueAtRank(const LogLinearHistogram& histogram, std::uint64_t rank);

}  // namespace ramblet
