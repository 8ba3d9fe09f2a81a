// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace ramblet {

// Which flows of one target stand out from its other flows: on an ECMP path or behind a load
// balancer each flow is hashed to one member, and a bad member shows only in the flows hashed
// to it.
//
// Loss: a one-sided binomial test of the flow's losses against the loss rate of the target's
// other flows pooled, estimated as (lost + 1) / (settled + 2) so that no loss elsewhere does not
// make a single loss damning. The flow is flagged when the chance of losing at least as many by
// that rate, times the number of flows (Bonferroni), is below lossThreshold.
//
// Round trip: the flow's median is above every other flow's 99th percentile and at least twice
// the median of the other flows' medians, with at least leastRoundTrips round trips in the flow
// and in each flow compared.

inline constexpr double lossThreshold = 0.001;
inline constexpr std::uint64_t leastRoundTrips = 10;

// What the test needs of one flow: its probes whose wait ended (settled) and how many of them
// went unanswered, and its round trips' median and 99th percentile (nanoseconds).
struct FlowFigures {
    std::uint64_t settled = 0;
    std::uint64_t lost = 0;
    std::uint64_t roundTrips = 0;
    double median = 0;
    double p99 = 0;
};

struct OutlierFinding {
    bool byLoss = false;
    bool byRoundTrip = false;
    double lossChance = 1;  // the Bonferroni-corrected chance of the flow's losses by the others' rate

    bool flagged() const { return byLoss || byRoundTrip; }
};

// One finding per flow, in the same order; nothing is flagged with fewer than two flows.
std::vector<OutlierFinding> findOutliers(std::span<const FlowFigures> flows);

// The chance that `trials` tries at `rate` give `atLeast` successes or more.
double binomialTail(std::uint64_t trials, std::uint64_t atLeast, double rate);

}  // namespace ramblet
