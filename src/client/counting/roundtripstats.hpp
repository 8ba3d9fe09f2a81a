// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "loglinearhistogram.hpp"

namespace ramblet {

// Round trips of a run, in memory that does not grow with its length. Count, min, max, mean and
// deviation are exact (Welford's update). Percentiles are exact while there are at most
// exactSampleCap samples; beyond, they come from a log-linear histogram with 2^subBucketBits
// buckets per power of two, whose middle value is within 1/2^(subBucketBits+1) (0.2%) of any
// sample in the bucket.
//
// The compact form (compactRoundTrips()), for runs that keep one per target and flow, keeps no
// samples: its percentiles come from a LogLinearHistogram from the first sample on, in at most
// 8 KiB (nothing before the first sample). Count, min, max, mean, deviation and jitter stay exact
// in both forms.
struct RoundTripStats {
    static constexpr std::size_t exactSampleCap = 100'000;
    using Scale = FineScale;
    static constexpr int subBucketBits = Scale::subBucketBits;
    static constexpr std::size_t bucketCount = Scale::bucketsBelow(64);

    std::uint64_t samples = 0;
    std::int64_t min = 0, max = 0;
    double mean = 0;
    double squaredDeviations = 0;  // Welford's running sum of squared differences from the mean
    double jitterSum = 0;          // sum of absolute differences of consecutive round trips
    std::int64_t previous = 0;
    std::vector<std::int64_t> exact;                 // every sample, until the cap
    std::vector<std::uint64_t> buckets;              // once past the cap: counts per bucket
    std::optional<LogLinearHistogram> histogram;     // the compact form: every sample, and nothing above
};

// Round trips in the compact form.
RoundTripStats compactRoundTrips();

void addRoundTrip(RoundTripStats& stats, std::int64_t nanos);

// The nearest-rank percentile: the smallest value with at least `percent` of the samples at or
// below it (a bucket's middle, held within min and max, once past the cap). `percent` may have
// a fraction (99.9), taken to a millionth.
double roundTripPercentile(const RoundTripStats& stats, double percent);

double roundTripDeviation(const RoundTripStats& stats);  // population standard deviation
double roundTripJitter(const RoundTripStats& stats);     // mean absolute difference of consecutive ones

// Calls `each(value, count)` for every sample (exact) or every non-empty bucket (its middle; in
// the compact form, values past its top bucket as the largest one).
template <class Each>
void forEachRoundTrip(const RoundTripStats& stats, Each&& each) {
    if (const auto& histogram = stats.histogram) {
        forEachBucket(*histogram, [&](std::size_t b, std::uint64_t count) { each(LogLinearHistogram::Scale::middle(b), count); });
        if (histogram->clamped) each(histogram->max, histogram->clamped);
        return;
    }
    if (stats.buckets.empty()) {
        for (const std::int64_t value : stats.exact) each(value, std::uint64_t{1});
        return;
    }
    for (std::size_t b = 0; b < stats.buckets.size(); ++b)
        if (stats.buckets[b]) each(RoundTripStats::Scale::middle(b), stats.buckets[b]);
}

}  // namespace ramblet
