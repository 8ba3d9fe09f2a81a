// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "freshverdict.hpp"

namespace ramblet {
namespace {

// A run told as it settles: 'P' a pinned answer, 'p' a pinned probe unanswered, 'F' a fresh
// answer, 'f' a fresh probe unanswered; each side's probes numbered in the order told, as they
// leave in turn (pinned probe n, then fresh probe n).
FreshWatch played(const std::string& events) {
    FreshWatch watch;
    std::uint64_t pinned = 0;
    std::uint64_t fresh = 0;
    for (const char event : events) {
        switch (event) {
            case 'P': notePinnedAnswer(watch, pinned++); break;
            case 'p': notePinnedSilent(watch, pinned++); break;
            case 'F': noteFreshAnswer(watch, fresh++); break;
            case 'f': noteFreshSilent(watch, fresh++); break;
        }
    }
    return watch;
}

std::string repeated(const std::string& part, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += part;
    return all;
}

TEST(FreshVerdict, TheWilsonBoundIsTheMostLossTheFreshPortsPlausiblyHave) {
    EXPECT_EQ(freshLossUpperBound(0, 0), 1);
    EXPECT_EQ(freshLossUpperBound(8, 0), 1);  // nothing got through: no bound below everything
    const double z2 = freshRule.z * freshRule.z;
    EXPECT_NEAR(freshLossUpperBound(10, 10), z2 / (10 + z2), 1e-12);  // none lost: z²/(n+z²)
    // 30 of 100 lost: above the 30 % seen, by about z standard errors.
    const double bound = freshLossUpperBound(100, 70);
    EXPECT_GT(bound, 0.30 + 2 * std::sqrt(0.21 / 100));
    EXPECT_LT(bound, 0.30 + 3 * std::sqrt(0.21 / 100));
    // More probes at the same loss tighten it.
    EXPECT_LT(freshLossUpperBound(1000, 700), bound);
}

TEST(FreshVerdict, ThePinnedFlowIsBlackHoledOnlyWhenItsSilenceIsTooLongForTheFreshPortsLoss) {
    struct Case {
        std::string events;
        FreshOutcome outcome;
        std::string line;
    };
    const Case cases[] = {
        {"", FreshOutcome::answering, ""},
        {"PFPFPF", FreshOutcome::answering, ""},
        // Three silent probes, the fresh ports all through: 3 in a row is what 30 % loss does
        // one time in 37.
        {"PFPFpFpFpF", FreshOutcome::answering, ""},
        // Fresh 9 of 9 since the last reply bound their loss at 0.41: 8 silent probes have a
        // chance of 8e-4, not yet a verdict; 9 have 1.8e-4, and it is.
        {"PF" + repeated("pF", 8), FreshOutcome::answering, ""},
        {"PF" + repeated("pF", 9), FreshOutcome::blackHoled,
         "pinned flow from port 40000: no reply since seq 1 (9 probes), while fresh ports got 10 of 10 through: the pinned "
         "flow is black-holed"},
        // Fresh loss since the reply makes a longer silence needed: with 2 of 13 lost, 12.
        {"PFpfpfpF" + repeated("pF", 8), FreshOutcome::answering, ""},
        {"PFpfpfpF" + repeated("pF", 9), FreshOutcome::blackHoled,
         "pinned flow from port 40000: no reply since seq 1 (12 probes), while fresh ports got 11 of 13 through: the "
         "pinned flow is black-holed"},
        {"PF" + repeated("pF", 12) + "PF", FreshOutcome::answering, ""},  // it came back
        {"Pfpfpfpf", FreshOutcome::allSilent,
         "pinned flow from port 40000: no reply since seq 1 (3 probes), and fresh ports got none of 4 through either: the "
         "target or its path is silent, not the pinned flow alone"},
        {"Pfpfpf", FreshOutcome::answering, ""},  // two silent probes say nothing yet
        {repeated("pF", 9), FreshOutcome::answering, ""},
        {repeated("pF", 10), FreshOutcome::neverAnswered,
         "pinned flow from port 40000: no reply at all (10 probes), while fresh ports got 10 of 10 through: the pinned "
         "flow never got through"},
    };
    for (const Case& c : cases) {
        const FreshWatch watch = played(c.events);
        EXPECT_EQ(freshOutcome(watch), c.outcome) << c.events << " chance " << silenceChance(watch);
        EXPECT_EQ(freshVerdictLine(watch, 40000), c.line) << c.events;
    }
}

TEST(FreshVerdict, OnlyFreshProbesSentAfterThePinnedFlowsLastReplyCount) {
    FreshWatch watch;
    for (std::uint64_t seq = 0; seq < 4; ++seq) notePinnedAnswer(watch, seq);
    // Fresh probes 0 to 2 left before pinned probe 3; their waits run out after its reply.
    for (std::uint64_t seq = 0; seq < 3; ++seq) noteFreshSilent(watch, seq);
    EXPECT_EQ(watch.freshSettled, 0u);
    noteFreshAnswer(watch, 3);
    noteFreshSilent(watch, 4);
    EXPECT_EQ(watch.freshSettled, 2u);
    EXPECT_EQ(watch.freshAnswered, 1u);
    // Fresh probe 6 answered before pinned probe 5's reply was read: it left after that probe but is
    // no longer told apart from those before, and is left out rather than counted wrongly.
    noteFreshAnswer(watch, 6);
    notePinnedAnswer(watch, 5);
    EXPECT_EQ(watch.freshSettled, 0u);
    noteFreshAnswer(watch, 7);
    EXPECT_EQ(watch.freshSettled, 1u);
}

TEST(FreshVerdict, AnAnswerReadLateToAnOlderProbeDoesNotEndTheSilence) {
    FreshWatch watch;
    notePinnedAnswer(watch, 0);
    for (std::uint64_t sequence = 2; sequence < 14; ++sequence) {
        notePinnedSilent(watch, sequence);
        noteFreshAnswer(watch, sequence);
    }
    notePinnedAnswer(watch, 1);  // stamped within its wait, read after the later probes' waits ran out
    EXPECT_EQ(watch.silentSince, 2u);
    EXPECT_EQ(watch.silentProbes, 12u);
    for (std::uint64_t sequence = 14; sequence < 24; ++sequence) noteFreshAnswer(watch, sequence);
    EXPECT_EQ(freshOutcome(watch), FreshOutcome::blackHoled);
    EXPECT_EQ(freshVerdictLine(watch, std::nullopt),
              "pinned flow: no reply since seq 2 (12 probes), while fresh ports got 10 of 10 through: the pinned flow is "
              "black-holed");
}

// Runs of 20 probes a side drawn at a fixed seed, the verdict asked after every probe settles (a
// run may stop after any): uniform loss must blame the pinned flow in at most 1 run of 10,000,
// and a black hole must be seen within the probes the manual states.
struct Simulated {
    int falseRuns = 0;
    std::uint64_t slowestDetection = 0;
    int missed = 0;
};

Simulated simulate(double loss, int runs, std::uint64_t holeFrom, std::uint64_t pinnedProbes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::bernoulli_distribution lost(loss);
    Simulated result;
    for (int run = 0; run < runs; ++run) {
        FreshWatch watch;
        bool blamed = false;
        std::uint64_t detected = 0;
        for (std::uint64_t seq = 0; seq < pinnedProbes && !blamed; ++seq) {
            if (seq >= holeFrom || lost(random))
                notePinnedSilent(watch, seq);
            else
                notePinnedAnswer(watch, seq);
            blamed = freshOutcome(watch) == FreshOutcome::blackHoled || freshOutcome(watch) == FreshOutcome::neverAnswered;
            if (lost(random))
                noteFreshSilent(watch, seq);
            else
                noteFreshAnswer(watch, seq);
            blamed = blamed || freshOutcome(watch) == FreshOutcome::blackHoled || freshOutcome(watch) == FreshOutcome::neverAnswered;
            if (blamed) detected = seq + 1 - std::min(seq + 1, holeFrom);
        }
        if (blamed && holeFrom >= pinnedProbes) ++result.falseRuns;
        if (holeFrom < pinnedProbes) {
            if (!blamed) ++result.missed;
            result.slowestDetection = std::max(result.slowestDetection, detected);
        }
    }
    return result;
}

TEST(FreshVerdict, UniformLossBlamesThePinnedFlowAtMostOnceInTenThousandRuns) {
    constexpr int runs = 20'000;
    for (const double loss : {0.01, 0.10, 0.30}) {
        const Simulated result = simulate(loss, runs, 20, 20, 28);
        EXPECT_LE(result.falseRuns, runs / 10'000) << loss;
    }
}

TEST(FreshVerdict, ABlackHoleIsSeenWithinTheProbesTheManualStates) {
    struct Case {
        double loss;
        std::uint64_t within;  // pinned probes from the hole's first
    };
    for (const Case c : {Case{0.0, 9}, Case{0.01, 16}, Case{0.10, 24}, Case{0.30, 40}}) {
        const Simulated result = simulate(c.loss, 20'000, 10, 10 + 100, 28);
        EXPECT_EQ(result.missed, 0) << c.loss;
        EXPECT_LE(result.slowestDetection, c.within) << c.loss;
    }
}

}  // namespace
}  // namespace ramblet
