// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <optional>

#include "runplan.hpp"

namespace ramblet {

// What the success of a probe is judged on: its answered and settled probes (settledProbes()),
// those of them lost, and the mean round trip in nanoseconds (nothing without a reply).
struct SuccessFigures {
    std::uint64_t received = 0;
    std::uint64_t settled = 0;
    std::uint64_t lost = 0;
    std::optional<double> meanRoundTrip;
};

// A probe succeeded when a reply came, its loss (lost / settled) is at most conditions.maxLoss
// and, when conditions.maxRoundTrip is set, its mean round trip is at most that. With the default
// conditions: a reply came.
bool probeSucceeded(const SuccessFigures& figures, const ProbeConditions& conditions);

}  // namespace ramblet
