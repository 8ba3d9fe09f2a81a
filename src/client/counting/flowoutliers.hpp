// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace ramblet {

// Which flows of one target stand out from its other flows: on an ECMP path or behind a load
// balancer each flow is hashed to one member, and a bad member shows only in the flows hashed
// to it. Each test takes its reference from the better half of the flows, so that up to half of
// them can be bad (one dead member of two) and still be found.
//
// Loss: the reference is the median flow by loss rate (the lower one of an even number of flows:
// while half of them or fewer are bad, a good one). Being the median, it is lower than the flows'
// common rate about half the time; so the reference rate is not the median's own but the highest
// rate at which flows alike would, with chance referenceChance or more, have put a flow as low as
// it is (the order statistic's exact distribution, then a Clopper-Pearson bound). A flow is
// flagged when the chance of losing at least what it lost at that rate, times the number of flows
// (Bonferroni), is below lossThreshold. Under loss that is alike on every flow, a flow is then
// flagged only when the bound falls below the true rate (chance referenceChance at most) or when a
// flow loses improbably much at the true rate (lossThreshold at most): at most 1 run in 1000,
// whatever the rate, the number of flows and of probes; bench/flow-outliers measures it, and how
// many probes it takes to find a dead member.
//
// Round trip: of the flows with at least leastRoundTrips round trips, the reference is those
// whose median is at or below the median flow's; a flow outside it is flagged when its median is
// above every reference flow's 99th percentile, at least twice the median of their medians, and
// at least leastRoundTripExcess above it: a few tens of microseconds between flows are the
// client's own scheduling (a loaded host, loopback), not a path.

inline constexpr double referenceChance = 0.0005;
inline constexpr double lossThreshold = 0.0005;
inline constexpr std::uint64_t leastRoundTrips = 10;
inline constexpr double leastRoundTripExcess = 100'000;  // nanoseconds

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
    // The chance of at least the flow's losses at referenceRate, times the number of flows; 1 when
    // there was nothing to compare.
    double lossChance = 1;
    // The loss rate the flow was tested against (see above); 0 when there was nothing to compare.
    double referenceRate = 0;

    bool flagged() const { return byLoss || byRoundTrip; }
};

// One finding per flow, in the same order; nothing is flagged with fewer than two flows.
std::vector<OutlierFinding> findOutliers(std::span<const FlowFigures> flows);

// The chance that `trials` tries at `rate` give `atLeast` successes or more.
double binomialTail(std::uint64_t trials, std::uint64_t atLeast, double rate);

}  // namespace ramblet
