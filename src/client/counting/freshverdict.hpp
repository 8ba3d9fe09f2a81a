// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ramblet {

// A --fresh run compares one pinned flow, kept for the whole run, with a new source port for
// every other probe. A stale connection-tracking entry or a broken member of an ECMP group
// black-holes one flow while new ones get through: the pinned flow falls silent, the fresh ports
// do not. What is kept of both, as their probes are settled, in a few counters however long the run.
//
// Each side numbers its own probes and they leave in turn, pinned then fresh: fresh probe q leaves
// after pinned probe q and before pinned probe q + 1. So "fresh probes sent after the pinned flow's
// last reply" are those numbered from that reply's probe on.
struct FreshWatch {
    std::uint64_t pinnedAnswers = 0;
    std::optional<std::uint64_t> lastPinnedAnswer;  // the highest pinned probe answered
    // The first pinned probe settled unanswered since the pinned flow's last answer, and how many
    // pinned probes have been since.
    std::optional<std::uint64_t> silentSince;
    std::uint64_t silentProbes = 0;
    // Fresh probes sent after the pinned flow's last answered probe, settled, and answered. Those
    // settled before that answer was read (answers quicker than the pinned one) are left out: a
    // few answers fewer, never a probe sent earlier.
    std::uint64_t freshSettled = 0;
    std::uint64_t freshAnswered = 0;
};

// A pinned probe was answered; an answer to a probe older than the silence does not end it.
void notePinnedAnswer(FreshWatch& watch, std::uint64_t sequence);
// A pinned probe's wait ran out with no answer.
void notePinnedSilent(FreshWatch& watch, std::uint64_t sequence);
// Fresh probe `sequence` was answered, or its wait ran out; counted only when it left after the
// pinned flow's last answered probe.
void noteFreshAnswer(FreshWatch& watch, std::uint64_t sequence);
void noteFreshSilent(FreshWatch& watch, std::uint64_t sequence);

// When silence is a verdict. The fresh ports' loss rate is not known, only estimated from the
// fresh probes since the pinned flow's last answer: its upper bound at a one-sided confidence
// (Wilson's score bound, z standard deviations) is the most loss the fresh ports plausibly have.
// Were the pinned flow losing no more than that, its run of k silent probes would have the chance
// bound^k; below `chance`, the run is too improbable for loss alone. The check is made at every
// stop (any probe settled may be the last), so `chance` is set by simulation of whole runs, not per
// look: at most 1 false verdict in 10,000 runs of 40 probes at 1, 10 or 30 % loss on every port
// (bench/fresh-verdict).
struct FreshRule {
    double z = 1.0;
    double chance = 1.0;
};
inline constexpr FreshRule freshRule{2.5, 3e-4};

// The upper bound on the fresh ports' loss rate from `settled` probes of which `answered` got
// through: 1 with none settled.
double freshLossUpperBound(std::uint64_t settled, std::uint64_t answered, double z = freshRule.z);

// The chance that a flow losing as much as the fresh ports plausibly do falls silent for as long
// as the pinned flow has: 1 while it answers.
double silenceChance(const FreshWatch& watch, double z = freshRule.z);

enum class FreshOutcome {
    answering,    // the pinned flow answers, or its silence could be loss alone
    blackHoled,   // silent while fresh ports get through, too long to be loss alone
    allSilent,    // silent, and so are the fresh ports: the target or the path, not the flow
    neverAnswered,  // no answer on the pinned flow at all, too long to be loss alone, while fresh ports got through
};

// All silent says only what was seen, no flow to blame: the pinned flow's last this many probes or
// more, and every fresh probe since, unanswered.
inline constexpr std::uint64_t allSilentProbes = 3;

FreshOutcome freshOutcome(const FreshWatch& watch, const FreshRule& rule = freshRule);

// The line that says it, for each outcome but answering (empty then): "pinned flow from port
// 40000: no reply since seq 8 (14 probes), while fresh ports got 13 of 15 through: the pinned flow
// is black-holed". `pinnedPort` is nothing when the port is not known.
std::string freshVerdictLine(const FreshWatch& watch, std::optional<std::uint16_t> pinnedPort);

}  // namespace ramblet
