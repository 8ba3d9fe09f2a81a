// SPDX-License-Identifier: MIT
#include "freshverdict.hpp"

namespace ramblet {

void notePinnedAnswer(FreshWatch& watch, std::uint64_t sequence) {
    ++watch.pinnedAnswers;
    if (!watch.lastPinnedAnswer || sequence > *watch.lastPinnedAnswer) watch.lastPinnedAnswer = sequence;
    // An answer read late, to a probe sent before the silence began, says nothing of the flow now.
    if (watch.silentSince && sequence < *watch.silentSince) return;
    watch.silentSince.reset();
    watch.silentProbes = 0;
    watch.freshSettled = 0;
    watch.freshAnswered = 0;
}

void notePinnedSilent(FreshWatch& watch, std::uint64_t sequence) {
    if (watch.lastPinnedAnswer && sequence < *watch.lastPinnedAnswer) return;  // older than the last answer
    if (!watch.silentSince) watch.silentSince = sequence;
    ++watch.silentProbes;
}

void noteFreshAnswer(FreshWatch& watch) {
    ++watch.freshSettled;
    ++watch.freshAnswered;
}

void noteFreshSilent(FreshWatch& watch) { ++watch.freshSettled; }

FreshOutcome freshOutcome(const FreshWatch& watch) {
    if (watch.silentProbes < blackHoleProbes) return FreshOutcome::answering;
    if (watch.freshAnswered == 0) return FreshOutcome::allSilent;
    return watch.pinnedAnswers ? FreshOutcome::blackHoled : FreshOutcome::neverAnswered;
}

std::string freshVerdictLine(const FreshWatch& watch, std::optional<std::uint16_t> pinnedPort) {
    const FreshOutcome outcome = freshOutcome(watch);
    if (outcome == FreshOutcome::answering) return {};
    const std::string flow = pinnedPort ? "pinned flow from port " + std::to_string(*pinnedPort) : "pinned flow";
    const std::string fresh = std::to_string(watch.freshAnswered) + " of " + std::to_string(watch.freshSettled);
    const std::string silence = std::to_string(watch.silentProbes) + " probes";
    switch (outcome) {
        case FreshOutcome::blackHoled:
            return flow + ": no reply since seq " + std::to_string(*watch.silentSince) + " (" + silence +
                   "), while fresh ports got " + fresh + " through: the pinned flow is black-holed";
        case FreshOutcome::neverAnswered:
            return flow + ": no reply at all (" + silence + "), while fresh ports got " + fresh +
                   " through: the pinned flow never got through";
        case FreshOutcome::allSilent:
            return flow + ": no reply since seq " + std::to_string(*watch.silentSince) + " (" + silence +
                   "), and fresh ports got none of " + std::to_string(watch.freshSettled) +
                   " through either: the target or its path is silent, not the pinned flow alone";
        case FreshOutcome::answering: break;
    }
    return {};
}

}  // namespace ramblet
