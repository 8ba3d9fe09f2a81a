// SPDX-License-Identifier: MIT
#include "roundtripstats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace ramblet {

namespace {

constexpr std::uint64_t subBuckets = std::uint64_t{1} << RoundTripStats::subBucketBits;

}  // namespace

// Values below 2^bits have a bucket each; above, each power of two is cut into 2^bits equal
// buckets, so a bucket's width is at most 1/2^bits of its lower bound.
std::size_t bucketOf(std::int64_t nanos) {
    const auto value = static_cast<std::uint64_t>(std::max<std::int64_t>(nanos, 0));
    if (value < subBuckets) return static_cast<std::size_t>(value);
    const int exponent = 63 - std::countl_zero(value);  // >= bits
    const int shift = exponent - RoundTripStats::subBucketBits;
    const std::uint64_t within = (value >> shift) - subBuckets;
    return static_cast<std::size_t>((static_cast<std::uint64_t>(shift + 1) << RoundTripStats::subBucketBits) + within);
}

std::int64_t bucketLow(std::size_t bucket) {
    if (bucket < subBuckets) return static_cast<std::int64_t>(bucket);
    const std::uint64_t shift = (bucket >> RoundTripStats::subBucketBits) - 1;
    const std::uint64_t within = bucket & (subBuckets - 1);
    return static_cast<std::int64_t>((subBuckets + within) << shift);
}

std::int64_t bucketHigh(std::size_t bucket) {
    if (bucket < subBuckets) return static_cast<std::int64_t>(bucket);
    const std::uint64_t shift = (bucket >> RoundTripStats::subBucketBits) - 1;
    const std::uint64_t low = static_cast<std::uint64_t>(bucketLow(bucket));
    return static_cast<std::int64_t>(low + ((std::uint64_t{1} << shift) - 1));
}

RoundTripStats compactRoundTrips() {
    RoundTripStats stats;
    stats.histogram.emplace();
    return stats;
}

void addRoundTrip(RoundTripStats& stats, std::int64_t nanos) {
    nanos = std::max<std::int64_t>(nanos, 0);
    const auto value = static_cast<double>(nanos);
    if (stats.samples == 0) {
        stats.min = stats.max = nanos;
    } else {
        stats.min = std::min(stats.min, nanos);
        stats.max = std::max(stats.max, nanos);
        stats.jitterSum += std::abs(value - static_cast<double>(stats.previous));
    }
    stats.previous = nanos;
    ++stats.samples;
    const double delta = value - stats.mean;
    stats.mean += delta / static_cast<double>(stats.samples);
    stats.squaredDeviations += delta * (value - stats.mean);

    if (stats.histogram) {
        record(*stats.histogram, nanos);
        return;
    }
    if (stats.buckets.empty() && stats.exact.size() < RoundTripStats::exactSampleCap) {
        stats.exact.push_back(nanos);
        return;
    }
    if (stats.buckets.empty()) {
        stats.buckets.assign(RoundTripStats::bucketCount, 0);
        for (const std::int64_t kept : stats.exact) ++stats.buckets[bucketOf(kept)];
        std::vector<std::int64_t>().swap(stats.exact);
    }
    ++stats.buckets[bucketOf(nanos)];
}

double roundTripPercentile(const RoundTripStats& stats, double percent) {
    if (stats.samples == 0) return 0;
    const std::uint64_t rank = nearestRank(percent, stats.samples);
    if (stats.histogram) return valueAtRank(*stats.histogram, rank).value_or(PercentileEstimate{}).nanos;
    if (stats.buckets.empty()) {
        std::vector<std::int64_t> sorted = stats.exact;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank - 1), sorted.end());
        return static_cast<double>(sorted[rank - 1]);
    }
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < stats.buckets.size(); ++b) {
        seen += stats.buckets[b];
        if (seen >= rank) {
            const std::int64_t middle = bucketLow(b) + (bucketHigh(b) - bucketLow(b)) / 2;
            return static_cast<double>(std::clamp(middle, stats.min, stats.max));
        }
    }
    return static_cast<double>(stats.max);
}

double roundTripDeviation(const RoundTripStats& stats) {
    if (stats.samples == 0) return 0;
    return std::sqrt(std::max(0.0, stats.squaredDeviations / static_cast<double>(stats.samples)));
}

double roundTripJitter(const RoundTripStats& stats) {
    return stats.samples > 1 ? stats.jitterSum / static_cast<double>(stats.samples - 1) : 0.0;
}

}  // namespace ramblet
