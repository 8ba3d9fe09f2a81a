// SPDX-License-Identifier: MIT
#include "targetbudget.hpp"

#include <algorithm>
#include <limits>

namespace ramblet {

TargetBudget targetBudget(int flows, bool fresh) {
    // --fresh always probes two flows per target, whatever `flows` says; a flow count below 1 is
    // taken as 1.
    return {fresh ? 2 : static_cast<std::uint64_t>(std::max(flows, 1)), 0};
}

std::expected<void, std::string> takeTargets(TargetBudget& budget, std::uint64_t more) {
    constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t flows = std::max<std::uint64_t>(budget.flows, 1);
    // A saturating add: if the sum would wrap, it is pinned at the maximum so that it cannot come
    // out small and appear to fit.
    const std::uint64_t targets = more > unbounded - budget.targets ? unbounded : budget.targets + more;
    // Dividing the cap avoids multiplying: with 4 flows, up to 65536 / 4 = 16384 targets fit.
    const bool fits = targets <= mostTargetFlows / flows;
    if (fits) {
        budget.targets = targets;
        return {};
    }
    std::string why = "too many targets: ";
    why += targets == unbounded ? "more than " + std::to_string(mostTargetFlows) : std::to_string(targets);
    // The product is shown only when the total did not saturate.
    if (flows > 1 && targets != unbounded)
        why += " over " + std::to_string(flows) + " flows each (" + std::to_string(targets * flows) + " target flows)";
    why += ", more than the " + std::to_string(mostTargetFlows) + " target flows a run probes (targets times --flows)";
    return std::unexpected(why);
}

}  // namespace ramblet
