// SPDX-License-Identifier: MIT
#include "roundtripstats.hpp"

#include <algorithm>
#include <cmath>

namespace ramblet {

// The only form that engages the histogram from the start: addRoundTrip then records every sample
// there and returns early, so `exact` and `buckets` stay empty for the whole run.
RoundTripStats compactRoundTrips() {
    RoundTripStats stats;
    stats.histogram.emplace();
    return stats;
}

void addRoundTrip(RoundTripStats& stats, std::int64_t nanos) {
    // A negative round trip is recorded as 0, so min, the mean and any bucket index never see a
    // value below zero.
    nanos = std::max<std::int64_t>(nanos, 0);
    const auto value = static_cast<double>(nanos);
    // The first sample sets both min and max. Jitter needs a previous round trip, so it starts
    // with the second sample.
    if (stats.samples == 0) {
        stats.min = stats.max = nanos;
    } else {
        stats.min = std::min(stats.min, nanos);
        stats.max = std::max(stats.max, nanos);
        stats.jitterSum += std::abs(value - static_cast<double>(stats.previous));
    }
    stats.previous = nanos;
    ++stats.samples;
    // Welford's update takes delta before the mean moves and the second difference after it. For
    // samples 10 then 20: mean goes 10 → 15, and squaredDeviations gains 10 × 5 = 50, giving a
    // deviation of sqrt(50/2) = 5.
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
    // The sample after exactSampleCap turns every kept sample into bucket counts once. Swapping
    // with an empty vector releases the memory the samples held.
    if (stats.buckets.empty()) {
        stats.buckets.assign(RoundTripStats::bucketCount, 0);
        for (const std::int64_t kept : stats.exact) ++stats.buckets[RoundTripStats::Scale::bucket(kept)];
        std::vector<std::int64_t>().swap(stats.exact);
    }
    ++stats.buckets[RoundTripStats::Scale::bucket(nanos)];
}

double roundTripPercentile(const RoundTripStats& stats, double percent) {
    if (stats.samples == 0) return 0;
    const std::uint64_t rank = nearestRank(percent, stats.samples);
    if (stats.histogram) return valueAtRank(*stats.histogram, rank).value_or(PercentileEstimate{}).nanos;
    if (stats.buckets.empty()) {
        // The stats are const, so a copy is partly sorted. nth_element places only the rank-th
        // smallest value, which is all a nearest rank needs.
        std::vector<std::int64_t> sorted = stats.exact;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank - 1), sorted.end());
        return static_cast<double>(sorted[rank - 1]);
    }
    if (const auto b = bucketOfRank(stats.buckets, rank))
        return static_cast<double>(std::clamp(RoundTripStats::Scale::middle(*b), stats.min, stats.max));
    return static_cast<double>(stats.max);
}

double roundTripDeviation(const RoundTripStats& stats) {
    if (stats.samples == 0) return 0;
    // Rounding can leave squaredDeviations slightly below zero; max keeps sqrt defined.
    return std::sqrt(std::max(0.0, stats.squaredDeviations / static_cast<double>(stats.samples)));
}

double roundTripJitter(const RoundTripStats& stats) {
    // n samples give n − 1 consecutive pairs, which is what jitterSum was summed over.
    return stats.samples > 1 ? stats.jitterSum / static_cast<double>(stats.samples - 1) : 0.0;
}

}  // namespace ramblet
