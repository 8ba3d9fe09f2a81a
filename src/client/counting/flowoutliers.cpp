// SPDX-License-Identifier: MIT
#include "flowoutliers.hpp"

#include <algorithm>
#include <cmath>

namespace ramblet {

double binomialTail(std::uint64_t trials, std::uint64_t atLeast, double rate) {
    if (atLeast == 0) return 1;
    if (atLeast > trials || rate <= 0) return 0;
    if (rate >= 1) return 1;
    const double n = static_cast<double>(trials);
    const double logRate = std::log(rate), logMiss = std::log1p(-rate);
    // Terms summed in logs from the smallest k up: past the mode each is smaller than the one
    // before, so the sum stops once a term no longer adds to it.
    double sum = 0;
    for (std::uint64_t k = atLeast; k <= trials; ++k) {
        const double x = static_cast<double>(k);
        const double logTerm =
            std::lgamma(n + 1) - std::lgamma(x + 1) - std::lgamma(n - x + 1) + x * logRate + (n - x) * logMiss;
        const double term = std::exp(logTerm);
        sum += term;
        if (x > n * rate && term < sum * 1e-17) break;
    }
    return std::min(sum, 1.0);
}

std::vector<OutlierFinding> findOutliers(std::span<const FlowFigures> flows) {
    std::vector<OutlierFinding> findings(flows.size());
    if (flows.size() < 2) return findings;
    std::uint64_t allSettled = 0, allLost = 0;
    for (const FlowFigures& flow : flows) {
        allSettled += flow.settled;
        allLost += flow.lost;
    }
    const double tests = static_cast<double>(flows.size());
    for (std::size_t i = 0; i < flows.size(); ++i) {
        const FlowFigures& flow = flows[i];
        OutlierFinding& finding = findings[i];
        const std::uint64_t otherSettled = allSettled - flow.settled, otherLost = allLost - flow.lost;
        const double otherRate = (static_cast<double>(otherLost) + 1) / (static_cast<double>(otherSettled) + 2);
        if (flow.settled && static_cast<double>(flow.lost) > otherRate * static_cast<double>(flow.settled)) {
            finding.lossChance = std::min(1.0, binomialTail(flow.settled, flow.lost, otherRate) * tests);
            finding.byLoss = finding.lossChance < lossThreshold;
        }

        if (flow.roundTrips < leastRoundTrips) continue;
        std::vector<double> otherMedians;
        double highestOtherP99 = 0;
        bool comparable = true;
        for (std::size_t j = 0; j < flows.size(); ++j) {
            if (j == i || flows[j].roundTrips == 0) continue;
            comparable = comparable && flows[j].roundTrips >= leastRoundTrips;
            otherMedians.push_back(flows[j].median);
            highestOtherP99 = std::max(highestOtherP99, flows[j].p99);
        }
        if (!comparable || otherMedians.empty()) continue;
        std::sort(otherMedians.begin(), otherMedians.end());
        const std::size_t middle = otherMedians.size() / 2;
        const double medianOfMedians = otherMedians.size() % 2
                                           ? otherMedians[middle]
                                           : (otherMedians[middle - 1] + otherMedians[middle]) / 2;
        finding.byRoundTrip = flow.median > highestOtherP99 && flow.median >= 2 * medianOfMedians;
    }
    return findings;
}

}  // namespace ramblet
