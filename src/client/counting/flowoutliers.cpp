// SPDX-License-Identifier: MIT
#include "flowoutliers.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ramblet {

namespace {

double logChoose(double n, double k) { return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1); }

// The binomial terms of `trials` at `rate` from `from` on, summed upward (up) or downward: each
// next term from the one before, stopping once one no longer adds to the sum. Summed away from
// the mode only, so that few terms count however many trials.
double binomialSum(std::uint64_t trials, std::uint64_t from, double rate, bool up) {
    const double n = static_cast<double>(trials), odds = rate / (1 - rate);
    double x = static_cast<double>(from);
    double term = std::exp(logChoose(n, x) + x * std::log(rate) + (n - x) * std::log1p(-rate));
    double sum = 0;
    for (;;) {
        sum += term;
        if (term <= sum * 1e-17 || (up ? x >= n : x <= 0)) break;
        term *= up ? (n - x) / (x + 1) * odds : x / (n - x + 1) / odds;
        x += up ? 1 : -1;
    }
    return std::min(sum, 1.0);
}

// The chance that `trials` tries at `rate` give `atMost` successes or fewer.
double binomialHead(std::uint64_t trials, std::uint64_t atMost, double rate) {
    if (atMost >= trials || rate <= 0) return 1;
    if (rate >= 1) return 0;
    if (static_cast<double>(atMost) <= static_cast<double>(trials) * rate) return binomialSum(trials, atMost, rate, false);
    return std::max(0.0, 1 - binomialSum(trials, atMost + 1, rate, true));
}

// The x in [low, high] at which `falling(x)`, which falls as x grows, comes down to `level`.
template <class Falling>
double solved(double low, double high, double level, Falling falling) {
    for (int step = 0; step < 50; ++step) {
        const double middle = (low + high) / 2;
        (falling(middle) >= level ? low : high) = middle;
    }
    return low;
}

// The per-flow chance at which the rank-th lowest of `flows` flows alike is at or below a value
// with chance referenceChance: it is when rank of them or more are, a binomial count of flows.
double medianLevel(std::uint64_t flows, std::uint64_t rank) {
    return 1 - solved(0, 1, referenceChance, [&](double q) { return binomialTail(flows, rank, 1 - q); });
}

// The highest loss rate at which flows alike would, with chance referenceChance or more, have put
// the rank-th lowest of them as low as `lost` of `settled`: the rate at which one flow stays at or
// below `lost` with chance medianLevel (a Clopper-Pearson bound).
double referenceRateBound(std::uint64_t flows, std::uint64_t rank, std::uint64_t settled, std::uint64_t lost) {
    if (lost >= settled) return 1;
    // The level depends on the number of flows alone (rank follows from it): worked out once per
    // thread for the counts --flows allows.
    static thread_local std::array<double, 65> levels{};
    double level = 0;
    if (flows < levels.size()) {
        if (levels[flows] == 0) levels[flows] = medianLevel(flows, rank);
        level = levels[flows];
    } else {
        level = medianLevel(flows, rank);
    }
    return solved(0, 1, level, [&](double rate) { return binomialHead(settled, lost, rate); });
}

double lossRate(const FlowFigures& flow) {
    return static_cast<double>(flow.lost) / static_cast<double>(flow.settled);
}

void testLoss(std::span<const FlowFigures> flows, std::vector<OutlierFinding>& findings) {
    std::vector<std::size_t> taking;
    for (std::size_t i = 0; i < flows.size(); ++i)
        if (flows[i].settled) taking.push_back(i);
    if (taking.size() < 2) return;
    // The median flow by loss rate, the lower one of an even number: the best-behaved flow of the
    // worse half, so that it is a good flow while half of them or fewer are bad.
    const std::size_t rank = (taking.size() + 1) / 2;
    std::vector<std::size_t> ranked = taking;
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(rank - 1), ranked.end(),
                     [&](std::size_t a, std::size_t b) { return lossRate(flows[a]) < lossRate(flows[b]); });
    const FlowFigures& median = flows[ranked[rank - 1]];
    const double reference = referenceRateBound(taking.size(), rank, median.settled, median.lost);
    const double tests = static_cast<double>(taking.size());
    for (const std::size_t i : taking) {
        OutlierFinding& finding = findings[i];
        finding.referenceRate = reference;
        finding.lossChance = std::min(1.0, binomialTail(flows[i].settled, flows[i].lost, reference) * tests);
        finding.byLoss = finding.lossChance < lossThreshold;
    }
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void testRoundTrip(std::span<const FlowFigures> flows, std::vector<OutlierFinding>& findings) {
    std::vector<double> medians;
    for (const FlowFigures& flow : flows)
        if (flow.roundTrips >= leastRoundTrips) medians.push_back(flow.median);
    if (medians.size() < 2) return;
    std::sort(medians.begin(), medians.end());
    // The reference: the flows whose median is at or below the median flow's (the lower one).
    const double bound = medians[(medians.size() + 1) / 2 - 1];
    std::vector<double> referenceMedians;
    double highestReferenceP99 = 0;
    for (const FlowFigures& flow : flows) {
        if (flow.roundTrips < leastRoundTrips || flow.median > bound) continue;
        referenceMedians.push_back(flow.median);
        highestReferenceP99 = std::max(highestReferenceP99, flow.p99);
    }
    const double typical = medianOf(referenceMedians);
    for (std::size_t i = 0; i < flows.size(); ++i) {
        const FlowFigures& flow = flows[i];
        findings[i].byRoundTrip = flow.roundTrips >= leastRoundTrips && flow.median > bound &&
                                  flow.median > highestReferenceP99 && flow.median >= 2 * typical &&
                                  flow.median - typical >= leastRoundTripExcess;
    }
}

}  // namespace

double binomialTail(std::uint64_t trials, std::uint64_t atLeast, double rate) {
    if (atLeast == 0) return 1;
    if (atLeast > trials || rate <= 0) return 0;
    if (rate >= 1) return 1;
    if (static_cast<double>(atLeast) >= static_cast<double>(trials) * rate) return binomialSum(trials, atLeast, rate, true);
    return std::max(0.0, 1 - binomialSum(trials, atLeast - 1, rate, false));
}

std::vector<OutlierFinding> findOutliers(std::span<const FlowFigures> flows) {
    std::vector<OutlierFinding> findings(flows.size());
    testLoss(flows, findings);
    testRoundTrip(flows, findings);
    return findings;
}

}  // namespace ramblet
