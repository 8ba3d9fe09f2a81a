// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>
#include <string>

namespace ramblet {

// The most target flows one run probes: its targets times the flows each is probed over (two
// with --fresh: the pinned flow and the fresh side), however the targets are given (names,
// --file, -g, several of each) and at the probe endpoint alike. Each keeps a tally of its own
// (under 16 KiB), so that a run stays under a gigabyte whatever is asked.
inline constexpr std::uint64_t mostTargetFlows = 65536;

// What a run has taken of the cap so far. Every list that adds targets takes them here before it
// expands them, so that a run that asks for too many is refused before anything is allocated.
struct TargetBudget {
    std::uint64_t flows = 1;    // per target
    std::uint64_t targets = 0;  // taken so far
};

// The budget of a run over `flows` flows per target, or a pinned flow and the fresh side.
TargetBudget targetBudget(int flows, bool fresh);

// Takes `more` targets; refused, with the one line that says why, when the run would then probe
// more than mostTargetFlows target flows (nothing is taken then).
std::expected<void, std::string> takeTargets(TargetBudget& budget, std::uint64_t more);

}  // namespace ramblet
