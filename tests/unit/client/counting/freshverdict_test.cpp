// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "freshverdict.hpp"

namespace ramblet {
namespace {

// A run told as it settles: 'P' a pinned answer, 'p' a pinned probe unanswered, 'F' a fresh
// answer, 'f' a fresh probe unanswered; pinned probes are numbered in the order told.
FreshWatch played(const std::string& events) {
    FreshWatch watch;
    std::uint64_t sequence = 0;
    for (const char event : events) {
        switch (event) {
            case 'P': notePinnedAnswer(watch, sequence++); break;
            case 'p': notePinnedSilent(watch, sequence++); break;
            case 'F': noteFreshAnswer(watch); break;
            case 'f': noteFreshSilent(watch); break;
        }
    }
    return watch;
}

TEST(FreshVerdict, ThePinnedFlowIsBlackHoledOnlyWhenItFellSilentWhileFreshPortsPass) {
    struct Case {
        std::string events;
        FreshOutcome outcome;
        std::string line;
    };
    const Case cases[] = {
        {"", FreshOutcome::answering, ""},
        {"PFPFPF", FreshOutcome::answering, ""},
        {"PFPFpFpF", FreshOutcome::answering, ""},  // two silent probes are not enough
        {"PFPFpFpFpF", FreshOutcome::blackHoled,
         "pinned flow from port 40000: no reply since seq 2 (3 probes), while fresh ports got 4 of 4 through: the pinned "
         "flow is black-holed"},
        {"PFpfpFpFpF", FreshOutcome::blackHoled,
         "pinned flow from port 40000: no reply since seq 1 (4 probes), while fresh ports got 4 of 5 through: the pinned "
         "flow is black-holed"},
        {"PFpFpFpFPF", FreshOutcome::answering, ""},  // it came back
        {"Pfpfpfpf", FreshOutcome::allSilent,
         "pinned flow from port 40000: no reply since seq 1 (3 probes), and fresh ports got none of 4 through either: the "
         "target or its path is silent, not the pinned flow alone"},
        {"pFpFpF", FreshOutcome::neverAnswered,
         "pinned flow from port 40000: no reply at all (3 probes), while fresh ports got 3 of 3 through: the pinned flow "
         "never got through"},
    };
    for (const Case& c : cases) {
        const FreshWatch watch = played(c.events);
        EXPECT_EQ(freshOutcome(watch), c.outcome) << c.events;
        EXPECT_EQ(freshVerdictLine(watch, 40000), c.line) << c.events;
    }
}

TEST(FreshVerdict, AnAnswerReadLateToAnOlderProbeDoesNotEndTheSilence) {
    FreshWatch watch;
    notePinnedAnswer(watch, 0);
    for (std::uint64_t sequence = 2; sequence < 6; ++sequence) {
        notePinnedSilent(watch, sequence);
        noteFreshAnswer(watch);
    }
    notePinnedAnswer(watch, 1);  // stamped within its wait, read after the later probes' waits ran out
    EXPECT_EQ(freshOutcome(watch), FreshOutcome::blackHoled);
    EXPECT_EQ(watch.silentSince, 2u);
    EXPECT_EQ(freshVerdictLine(watch, std::nullopt),
              "pinned flow: no reply since seq 2 (4 probes), while fresh ports got 4 of 4 through: the pinned flow is "
              "black-holed");
}

}  // namespace
}  // namespace ramblet
