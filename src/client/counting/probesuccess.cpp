// SPDX-License-Identifier: MIT
#include "probesuccess.hpp"

namespace ramblet {

bool probeSucceeded(const SuccessFigures& f, const ProbeConditions& conditions) {
    if (f.received == 0 || f.settled == 0) return false;
    // Both sides as the same division gives them, so that a loss of exactly maxLoss passes:
    // 1 of 10 lost is the same double as 0.1 typed.
    const double loss = static_cast<double>(f.lost) / static_cast<double>(f.settled);
    if (loss > conditions.maxLoss) return false;
    if (conditions.maxRoundTrip) {
        if (!f.meanRoundTrip) return false;
        if (*f.meanRoundTrip > static_cast<double>(conditions.maxRoundTrip->count())) return false;
    }
    return true;
}

}  // namespace ramblet
