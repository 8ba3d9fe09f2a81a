// SPDX-License-Identifier: MIT
#include "probegauges.hpp"

namespace ramblet {

std::string probeGaugesText(const RunSummary&, const ProbeFacts&) { return {}; }

std::string unresolvedProbeText(LookupFailure, const ProbeFacts&) { return {}; }

std::string textfileGaugesText(const RunSummary&, double) { return {}; }

}  // namespace ramblet
