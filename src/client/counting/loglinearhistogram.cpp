// SPDX-License-Identifier: MIT
#include "loglinearhistogram.hpp"

#include <algorithm>
#include <cmath>

namespace ramblet {

void record(LogLinearHistogram& histogram, std::int64_t nanos) {
    nanos = std::max<std::int64_t>(nanos, 0);
    if (histogram.count == 0) {
        histogram.min = histogram.max = nanos;
    } else {
        histogram.min = std::min(histogram.min, nanos);
        histogram.max = std::max(histogram.max, nanos);
    }
    ++histogram.count;
    histogram.sum += static_cast<std::uint64_t>(nanos);
    if (nanos >= LogLinearHistogram::topValue)
        ++histogram.clamped;
    else
        ++histogram.buckets[LogLinearHistogram::Scale::bucket(nanos)];
}

void merge(LogLinearHistogram& into, const LogLinearHistogram& from) {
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
    for (std::size_t b = 0; b < LogLinearHistogram::bucketCount; ++b) into.buckets[b] += from.buckets[b];
}

std::optional<double> mean(const LogLinearHistogram& histogram) {
    if (histogram.count == 0) return std::nullopt;
    return static_cast<double>(histogram.sum) / static_cast<double>(histogram.count);
}

std::uint64_t nearestRank(double percent, std::uint64_t count) {
    if (count == 0) return 0;
    if (!(percent > 0)) return 1;
    __extension__ using Wide = unsigned __int128;  // millionths * any 64-bit count
    const auto millionths = static_cast<Wide>(std::llround(std::min(percent, 100.0) * 1e6));
    constexpr Wide whole = 100'000'000;  // 100 % in millionths
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>((millionths * count + whole - 1) / whole), 1, count);
}

std::optional<PercentileEstimate> valueAtRank(const LogLinearHistogram& histogram, std::uint64_t rank) {
    if (histogram.count == 0) return std::nullopt;
    if (const auto b = bucketOfRank(histogram.buckets, rank)) {
        const std::int64_t middle = LogLinearHistogram::Scale::middle(*b);
        return PercentileEstimate{static_cast<double>(std::clamp(middle, histogram.min, histogram.max)), false};
    }
    return PercentileEstimate{static_cast<double>(histogram.max), true};
}

std::optional<PercentileEstimate> percentile(const LogLinearHistogram& histogram, double percent) {
    return valueAtRank(histogram, nearestRank(percent, histogram.count));
}

}  // namespace ramblet
