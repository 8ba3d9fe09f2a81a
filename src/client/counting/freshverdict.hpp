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
struct FreshWatch {
    std::uint64_t pinnedAnswers = 0;
    std::optional<std::uint64_t> lastPinnedAnswer;  // the highest pinned probe answered
    // The first pinned probe settled unanswered since the pinned flow's last answer, and how many
    // pinned probes have been since.
    std::optional<std::uint64_t> silentSince;
    std::uint64_t silentProbes = 0;
    // Fresh probes settled, and answered, since the pinned flow's last answer.
    std::uint64_t freshSettled = 0;
    std::uint64_t freshAnswered = 0;
};

// A pinned probe was answered; an answer to a probe older than the silence does not end it.
void notePinnedAnswer(FreshWatch& watch, std::uint64_t sequence);
// A pinned probe's wait ran out with no answer.
void notePinnedSilent(FreshWatch& watch, std::uint64_t sequence);
void noteFreshAnswer(FreshWatch& watch);
void noteFreshSilent(FreshWatch& watch);

// The pinned flow is black-holed when it had answers, then its last blackHoleProbes probes or
// more all went unanswered, while fresh ports got answers in that time.
inline constexpr std::uint64_t blackHoleProbes = 3;

enum class FreshOutcome {
    answering,    // the pinned flow answers, or has not been silent long enough to tell
    blackHoled,   // silent while fresh ports get through
    allSilent,    // silent, and so are the fresh ports: the target or the path, not the flow
    neverAnswered,  // no answer on the pinned flow at all, while fresh ports got through
};

FreshOutcome freshOutcome(const FreshWatch& watch);

// The line that says it, for each outcome but answering (empty then): "pinned flow from port
// 40000: no reply since seq 8 (5 probes), while fresh ports got 5 of 5 through: the pinned flow
// is black-holed". `pinnedPort` is nothing when the port is not known.
std::string freshVerdictLine(const FreshWatch& watch, std::optional<std::uint16_t> pinnedPort);

}  // namespace ramblet
