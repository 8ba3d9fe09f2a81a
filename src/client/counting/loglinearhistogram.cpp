// SPDX-License-Identifier: MIT
#include "loglinearhistogram.hpp"

#include <algorithm>
#include <cmath>

namespace ramblet {

namespace {

// Widens the span of buckets to take in buckets `low` to `high`, in one allocation of the exact
// size: a histogram holds no room it does not use.
void spanBuckets(LogLinearHistogram& histogram, std::size_t low, std::size_t high) {
    std::vector<std::uint64_t>& counts = histogram.spanCounts;
    if (!counts.empty()) {
        const std::size_t first = histogram.firstBucket, last = first + counts.size() - 1;
        // A bucket already inside the span allocates nothing.
        if (low >= first && high <= last) return;
        // Otherwise the span becomes the union of both. Example: span 40 to 45 and bucket 38 give
        // 8 counts from 38, with the old ones copied in at offset 2.
        low = std::min(low, first);
        high = std::max(high, last);
    }
    std::vector<std::uint64_t> wider(high - low + 1, 0);
    if (!counts.empty())
        std::copy(counts.begin(), counts.end(), wider.begin() + static_cast<std::ptrdiff_t>(histogram.firstBucket - low));
    counts.swap(wider);
    histogram.firstBucket = low;
}

}  // namespace

void record(LogLinearHistogram& histogram, std::int64_t nanos) {
    nanos = std::max<std::int64_t>(nanos, 0);
    // The first value sets both ends; compared with the default 0, min would stay 0.
    if (histogram.count == 0) {
        histogram.min = histogram.max = nanos;
    } else {
        histogram.min = std::min(histogram.min, nanos);
        histogram.max = std::max(histogram.max, nanos);
    }
    ++histogram.count;
    histogram.sum += static_cast<std::uint64_t>(nanos);
    // Such a value has no bucket, so the span never passes bucketCount - 1; it still counts in
    // count, sum, min and max, and a rank landing past the span is reported beyond range.
    if (nanos >= LogLinearHistogram::topValue) {
        ++histogram.clamped;
        return;
    }
    const std::size_t bucket = LogLinearHistogram::Scale::bucket(nanos);
    spanBuckets(histogram, bucket, bucket);
    ++histogram.spanCounts[bucket - histogram.firstBucket];
}

void merge(LogLinearHistogram& into, const LogLinearHistogram& from) {
    // Returning at once keeps an empty source's default min and max of 0 out of into's.
    if (from.count == 0) return;
    if (into.count == 0) {
        into.min = from.min;
        into.max = from.max;
    } else {
        into.min = std::min(into.min, from.min);
        into.max = std::max(into.max, from.max);
    }
    into.count += from.count;
    into.clamped += from.clamped;
    into.sum += from.sum;
    // A source holding only clamped values has no span to add.
    if (from.spanCounts.empty()) return;
    spanBuckets(into, from.firstBucket, from.firstBucket + from.spanCounts.size() - 1);
    for (std::size_t i = 0; i < from.spanCounts.size(); ++i)
        into.spanCounts[from.firstBucket - into.firstBucket + i] += from.spanCounts[i];
}

std::optional<double> mean(const LogLinearHistogram& histogram) {
    if (histogram.count == 0) return std::nullopt;
    return static_cast<double>(histogram.sum) / static_cast<double>(histogram.count);
}

std::uint64_t nearestRank(double percent, std::uint64_t count) {
    if (count == 0) return 0;
    // The negated test also catches NaN, which compares false.
    if (!(percent > 0)) return 1;
    __extension__ using Wide = unsigned __int128;  // millionths * any 64-bit count
    const auto millionths = static_cast<Wide>(std::llround(std::min(percent, 100.0) * 1e6));
    constexpr Wide whole = 100'000'000;  // 100 % in millionths
    // Rounds percent × count / 100 up in integers. Example: 99.9 % of 1,000 is (99,900,000 × 1,000
    // + 99,999,999) / 100,000,000 = 999. A percent that rounds to 0 millionths still gives rank 1.
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>((millionths * count + whole - 1) / whole), 1, count);
}

std::optional<PercentileEstimate> valueAtRank(const LogLinearHistogram& histogram, std::uint64_t rank) {
    if (histogram.count == 0) return std::nullopt;
    if (const auto at = bucketOfRank(histogram.spanCounts, rank)) {
        const std::int64_t middle = LogLinearHistogram::Scale::middle(histogram.firstBucket + *at);
        // Clamping makes a lone value exact: 1000 ns is in bucket 190, 992 to 1007, whose middle
        // 999 is raised to 1000.
        return PercentileEstimate{static_cast<double>(std::clamp(middle, histogram.min, histogram.max)), false};
    }
    // A rank past every bucket lies among the clamped values: only the largest value seen is
    // known.
    return PercentileEstimate{static_cast<double>(histogram.max), true};
}

std::optional<PercentileEstimate> percentile(const LogLinearHistogram& histogram, double percent) {
    return valueAtRank(histogram, nearestRank(percent, histogram.count));
}

}  // namespace ramblet
