// SPDX-License-Identifier: MIT
#include "freshverdict.hpp"

#include <cmath>

namespace ramblet {

// Only an answer above every earlier one moves lastPinnedAnswer and restarts the fresh count,
// because the fresh counters hold only fresh probes numbered from that answer on; a lower answer
// still adds to pinnedAnswers.
void notePinnedAnswer(FreshWatch& watch, std::uint64_t sequence) {
    ++watch.pinnedAnswers;
    if (!watch.lastPinnedAnswer || sequence > *watch.lastPinnedAnswer) {
        // Those counted left after the former last answer, not all after this one (the first answer,
        // to probe 0, leaves every fresh probe counted).
        if (watch.lastPinnedAnswer || sequence > 0) watch.freshSettled = watch.freshAnswered = 0;
        watch.lastPinnedAnswer = sequence;
    }
    // An answer read late, to a probe sent before the silence began, says nothing of the flow now.
    if (watch.silentSince && sequence < *watch.silentSince) return;
    // Both are cleared together, so silentSince is set whenever silentProbes is above 0, which
    // freshVerdictLine relies on when it prints it. Example: with a silence since 8, a late answer
    // to probe 5 leaves it standing, and one to 9 ends it.
    watch.silentSince.reset();
    watch.silentProbes = 0;
}

// A silence starts at its first unanswered probe and counts each one after it; a probe below the
// last answer is passed over, as the flow has answered since.
void notePinnedSilent(FreshWatch& watch, std::uint64_t sequence) {
    if (watch.lastPinnedAnswer && sequence < *watch.lastPinnedAnswer) return;  // older than the last answer
    if (!watch.silentSince) watch.silentSince = sequence;
    ++watch.silentProbes;
}

namespace {

// Fresh probe q leaves after pinned probe q, so it counts from the last answered number on, that
// number included; before any pinned answer, every fresh probe counts.
bool sentSinceLastAnswer(const FreshWatch& watch, std::uint64_t sequence) {
    return !watch.lastPinnedAnswer || sequence >= *watch.lastPinnedAnswer;
}

}  // namespace

void noteFreshAnswer(FreshWatch& watch, std::uint64_t sequence) {
    if (!sentSinceLastAnswer(watch, sequence)) return;
    ++watch.freshSettled;
    ++watch.freshAnswered;
}

void noteFreshSilent(FreshWatch& watch, std::uint64_t sequence) {
    if (sentSinceLastAnswer(watch, sequence)) ++watch.freshSettled;
}

// Example: 13 of 15 answered at z 2.5 gives lost 0.133 and a bound of (0.133 + 0.208 + 0.303) /
// 1.417, about 0.455. With no answer at all the bound is 1.
double freshLossUpperBound(std::uint64_t settled, std::uint64_t answered, double z) {
    if (settled == 0 || answered == 0) return 1;
    const double n = static_cast<double>(settled);
    const double lost = static_cast<double>(settled - answered) / n;
    const double z2 = z * z;
    const double spread = z * std::sqrt(lost * (1 - lost) / n + z2 / (4 * n * n));
    return std::fmin(1, (lost + z2 / (2 * n) + spread) / (1 + z2 / n));
}

double silenceChance(const FreshWatch& watch, double z) {
    if (watch.silentProbes == 0) return 1;
    return std::pow(freshLossUpperBound(watch.freshSettled, watch.freshAnswered, z), static_cast<double>(watch.silentProbes));
}

FreshOutcome freshOutcome(const FreshWatch& watch, const FreshRule& rule) {
    if (watch.silentProbes == 0) return FreshOutcome::answering;
    // Without a fresh answer the chance cannot decide: the outcome is all silent only after three
    // or more pinned silences and at least one fresh probe settled.
    if (watch.freshAnswered == 0)
        return watch.silentProbes >= allSilentProbes && watch.freshSettled > 0 ? FreshOutcome::allSilent : FreshOutcome::answering;
    // Continuing the example, 14 silent probes give 0.455^14, about 1.6e-5, below 3e-4; the flow
    // is black-holed if it ever answered, never answered otherwise.
    if (silenceChance(watch, rule.z) >= rule.chance) return FreshOutcome::answering;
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
