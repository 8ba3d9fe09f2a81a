// SPDX-License-Identifier: MIT
#include "statusline.hpp"

namespace ramblet {

// Plain concatenation through std::to_string: each figure prints in full decimal, with no padding
// or thousands separators, always in this fixed field order.
std::string statusLine(const TrafficCounts& counts) {
    return "received " + std::to_string(counts.received) + " (" + std::to_string(counts.bytesReceived) + " B), answered " +
           std::to_string(counts.answered) + ", not answered " + std::to_string(counts.notAnswered) + ", send failures " +
           std::to_string(counts.sendFailures) + ", dropped by host " + std::to_string(counts.droppedByHost);
}

}  // namespace ramblet
