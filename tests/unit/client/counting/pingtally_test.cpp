// SPDX-License-Identifier: MIT
// What the tally counts, and what it remembers whatever the run.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include "pingtally.hpp"
#include "probefixtures.hpp"

namespace ramblet {
namespace {

constexpr std::int64_t wait = 100'000'000;

TEST(PingRoundTrip, AWallClockStepNeverGivesANegativeOrAbsurdValue) {
    struct Case {
        std::int64_t sentReal;
        std::optional<std::int64_t> receivedReal;
        std::int64_t sentMono, handledMono, expected;
    };
    const Case cases[] = {
        {1'000'000, 1'030'000, 50, 100'050, 30'000},          // the kernel's stamp
        {1'000'000, 1'100'000, 50, 100'050, 100'000},         // at the monotonic bound exactly
        {1'000'000, 999'000, 50, 100'050, 100'000},           // stepped back: negative
        {1'000'000, 3'601'000'000'000, 50, 100'050, 100'000}, // stepped forward an hour
        {1'000'000, std::nullopt, 50, 70'050, 70'000},        // no stamp at all
    };
    for (const Case& c : cases)
        EXPECT_EQ(guardedRoundTrip(c.sentReal, c.receivedReal, c.sentMono, c.handledMono), c.expected);
}

TEST(PingCounting, EveryKindOfReplyIsCountedOnce) {
    PingTally tally = sentTally(8);
    const auto reply = [&](std::uint64_t seq, std::int64_t rtt, std::size_t differing = 0) {
        const std::int64_t sent = sentAt(seq);
        return countReply(tally, ReplyMatch{seq, differing, std::nullopt}, sent + rtt, sent + rtt + 1000, wait);
    };
    EXPECT_EQ(reply(0, 50'000).kind, ReplyKind::answer);
    EXPECT_EQ(reply(0, 60'000).kind, ReplyKind::duplicate);
    EXPECT_EQ(reply(2, 50'000).kind, ReplyKind::answer);
    const ReplyVerdict swapped = reply(1, 2'050'000);
    EXPECT_EQ(swapped.kind, ReplyKind::answer);
    EXPECT_TRUE(swapped.reordered);
    EXPECT_EQ(swapped.roundTrip, 2'050'000);
    EXPECT_EQ(reply(3, 40'000, 2).kind, ReplyKind::answer);
    EXPECT_EQ(reply(3, 40'000, 2).kind, ReplyKind::duplicate);  // a corrupted duplicate is a duplicate
    const ReplyVerdict late = reply(4, wait + 1);
    EXPECT_EQ(late.kind, ReplyKind::late);
    EXPECT_EQ(reply(4, wait + 2).kind, ReplyKind::duplicate);
    EXPECT_EQ(reply(6, wait).kind, ReplyKind::answer);  // at the wait exactly: still in time
    EXPECT_EQ(countReply(tally, std::nullopt, 0, 0, wait).kind, ReplyKind::stray);
    EXPECT_EQ(countReply(tally, ReplyMatch{8, 0, std::nullopt, ReplyIdentity::noProbe}, 0, 0, wait).kind,
              ReplyKind::corruptedNoProbe);
    // Probe 5 and 7 never answered; every wait runs out.
    EXPECT_EQ(tally.waiting, 2u);
    expireWaits(tally, sentAt(7) + wait + 1, wait);
    EXPECT_EQ(tally.waiting, 0u);

    EXPECT_EQ(tally.transmitted, 8u);
    EXPECT_EQ(tally.received, 5u);  // 0 1 2 3 6
    EXPECT_EQ(tally.lost(), 3u);    // 4 (late) 5 7
    EXPECT_EQ(tally.duplicates, 3u);
    EXPECT_EQ(tally.reordered, 1u);
    EXPECT_EQ(tally.corrupted, 1u);
    EXPECT_EQ(tally.late, 1u);
    EXPECT_EQ(tally.strays, 1u);
    EXPECT_EQ(tally.corruptedNoProbe, 1u);
}

TEST(PingBounds, RememberedProbesStayUnderTheCapWhateverTheRunLength) {
    PingTally tally;
    const std::uint64_t sent = PingTally::maxTrackedProbes * 3 + 17;
    for (std::uint64_t i = 0; i < sent; ++i) recordSent(tally, 64, static_cast<std::int64_t>(i), static_cast<std::int64_t>(i));
    EXPECT_EQ(tally.window.size(), PingTally::maxTrackedProbes);
    EXPECT_EQ(tally.waiting, PingTally::maxTrackedProbes);  // the pushed out ones are lost
    EXPECT_EQ(rememberedProbe(tally, 0), nullptr);            // pushed out, though inside its wait
    EXPECT_NE(rememberedProbe(tally, sent - 1), nullptr);
    EXPECT_EQ(recallProbe(tally, 0).state, RecalledProbe::State::forgotten);
    const ReplyVerdict forgotten =
        countReply(tally, ReplyMatch{0, 0, std::nullopt, ReplyIdentity::forgottenProbe}, std::nullopt, 100, wait);
    EXPECT_EQ(forgotten.kind, ReplyKind::late);
    EXPECT_FALSE(forgotten.timed);
    EXPECT_EQ(countReply(tally, ReplyMatch{sent - 1, 0, std::nullopt}, std::nullopt, static_cast<std::int64_t>(sent), wait).kind,
              ReplyKind::answer);
    EXPECT_EQ(tally.transmitted, sent);
}

TEST(PingBounds, ACompactWindowCoversTheWaitWithRoomForLateReplies) {
    constexpr std::int64_t second = 1'000'000'000;
    struct Case {
        std::int64_t wait, interval;
        std::size_t expected;
    };
    const Case cases[] = {
        {second, second, 8},                // 2 within the wait, doubled, a margin: the least
        {second, second / 10, 32},          // 11 within the wait
        {second, second / 60, 128},         // 61 within the wait: the most that stays under 16 KiB
        {10 * second, second / 10, 256},    // 101 within the wait: the window grows with it
        {1000 * second, second / 1000, PingTally::maxCompactWindow},  // beyond: the most (the run refuses it)
        {second, 0, PingTally::maxCompactWindow},
        {0, second, 8},
    };
    for (const Case& c : cases) {
        const std::size_t size = compactWindowSize(c.wait, c.interval);
        EXPECT_EQ(size, c.expected) << c.wait << "/" << c.interval;
        EXPECT_EQ(size & (size - 1), 0u) << "a power of two";
        if (c.interval > 0 && size < PingTally::maxCompactWindow) {
            EXPECT_GE(size, static_cast<std::size_t>(2 * (c.wait / c.interval + 1)));
        }
    }
}

// A tally of the compact form stays at its size however long the run, and counts as the other
// form does while its probes are within its window. Measured with g++ 12 on x86-64:
// sizeof(PingTally) is 8,608 bytes (8,240 of them the histogram), and its window adds 40 bytes a
// probe on the heap: 320 for 8 probes, 5,120 for 128 (1 probe per 1/60 of the wait): at most
// 13.4 KiB per target and flow there, plus a few dozen bytes per DSCP mark seen.
TEST(PingBounds, ACompactTallyHasAFixedSizeAndCountsAsTheFullOne) {
    constexpr std::int64_t second = 1'000'000'000;
    PingTally compact = compactTally(second, second);
    PingTally full;
    EXPECT_EQ(compact.window.size(), 8u);
    EXPECT_LE(sizeof(PingTally) + PingTally::boundedCompactWindow * sizeof(SentProbe), 16u * 1024);
    const std::uint64_t sent = 100'000;
    for (std::uint64_t i = 0; i < sent; ++i) {
        const auto at = static_cast<std::int64_t>(i) * second;
        for (PingTally* tally : {&compact, &full}) {
            recordSent(*tally, 64, at, at);
            // Every third probe is answered, each with a round trip of its own.
            if (i % 3 == 0)
                countReply(*tally, ReplyMatch{i, 0, std::nullopt}, at + 1000 + static_cast<std::int64_t>(i % 1000) * 1000,
                           at + 2'000'000, second);
            expireWaits(*tally, at + second / 2, second);
        }
    }
    EXPECT_EQ(compact.window.size(), 8u);
    EXPECT_TRUE(compact.roundTrips.exact.empty());
    EXPECT_TRUE(compact.roundTrips.buckets.empty());
    EXPECT_EQ(compact.transmitted, full.transmitted);
    EXPECT_EQ(compact.received, full.received);
    EXPECT_EQ(compact.waiting, full.waiting);
    EXPECT_EQ(compact.roundTrips.samples, full.roundTrips.samples);
    EXPECT_EQ(compact.roundTrips.min, full.roundTrips.min);
    EXPECT_EQ(compact.roundTrips.max, full.roundTrips.max);
    // A reply to a probe that has left the small window is late, with no time, as in the full one
    // once its window is full.
    EXPECT_EQ(recallProbe(compact, sent - 9).state, RecalledProbe::State::forgotten);
    EXPECT_EQ(recallProbe(compact, sent - 8).state, RecalledProbe::State::remembered);
}

// Every refused send is an error and none is transmitted; all but a full queue use up the number,
// so that a run whose sends are always refused still ends.
TEST(PingTally, EveryRefusalIsAnErrorAndAllButAFullQueueUseUpTheirNumber) {
    const std::pair<int, bool> cases[] = {
        {EAGAIN, false}, {ENOBUFS, false}, {EMSGSIZE, true},     {ECONNREFUSED, true},
        {EPERM, true},   {EHOSTUNREACH, true}, {EDESTADDRREQ, true},
    };
    for (const auto& [error, usesUp] : cases) {
        PingTally tally = sentTally(2);
        EXPECT_EQ(refusalUsesUpSequence(error), usesUp) << error;
        EXPECT_EQ(countRefusedSend(tally, error), 2u) << error;
        EXPECT_EQ(countRefusedSend(tally, error), usesUp ? 3u : 2u) << error;
        EXPECT_EQ(tally.errors, 2u) << error;
        EXPECT_EQ(tally.errorsByKind[ErrorKind::sendRefused], 2u) << error;
        EXPECT_EQ(tally.lastSendError, error);
        EXPECT_EQ(tally.nextSequence, usesUp ? 4u : 2u) << error;
        EXPECT_EQ(tally.transmitted, 2u) << error;
        EXPECT_EQ(tally.waiting, 2u) << error;
        EXPECT_EQ(tally.lost(), 0u) << error;  // a refusal is never a probe lost
        // A number a refusal used up names no probe: a reply naming it answers none.
        EXPECT_EQ(recallProbe(tally, 2).state, RecalledProbe::State::neverSent) << error;
        EXPECT_EQ(recallProbe(tally, 1).state, RecalledProbe::State::remembered) << error;
    }
    // A refusal that a report about the same probe explains is of the report's kind, and no
    // send error of its own.
    PingTally tally = sentTally(1);
    countRefusedSend(tally, EACCES, ErrorKind::unreachable);
    EXPECT_EQ(tally.errorsByKind[ErrorKind::unreachable], 1u);
    EXPECT_EQ(tally.errorsByKind[ErrorKind::sendRefused], 0u);
    EXPECT_EQ(tally.lastSendError, 0);
}

// An error from the queue counts once, unless this host raised it; it names a probe only when
// its quote names one sent so far.
TEST(PingTally, AQueuedErrorIsChargedOnlyToAProbeSentSoFar) {
    struct Case {
        bool raisedHere;
        std::optional<std::uint64_t> quoted;
        bool counted;
        std::optional<std::uint64_t> charged;
    };
    const Case cases[] = {
        {false, 1, true, 1},
        {false, std::nullopt, true, std::nullopt},  // the quote was too short to name a probe
        {false, 3, true, std::nullopt},             // names a probe not sent yet
        {true, 1, false, std::nullopt},             // the failed send it explains was counted already
    };
    for (const Case& c : cases) {
        PingTally tally = sentTally(3);
        const ErrorCharge charge = countQueuedError(tally, c.raisedHere, c.quoted, ErrorKind::refused);
        EXPECT_EQ(charge.counted, c.counted);
        EXPECT_EQ(charge.sequence, c.charged);
        EXPECT_EQ(tally.errors, c.counted ? 1u : 0u);
        EXPECT_EQ(tally.errorsByKind[ErrorKind::refused], tally.errors);
        EXPECT_EQ(tally.received + tally.late + tally.strays, 0u);
    }
}

// Replies are counted by the byte they arrived with, each value apart.
TEST(PingTally, RepliesAreCountedByTheMarkTheyArrivedWith) {
    PingTally tally;
    for (const std::uint8_t mark : {0xb8, 0x00, 0xb8, 0xb9, 0xb8}) countReplyMark(tally, mark);
    const std::map<std::uint8_t, std::uint64_t> expected{{0x00, 1}, {0xb8, 3}, {0xb9, 1}};
    EXPECT_EQ(tally.repliesByMark, expected);
}

// The probes whose wait ended: neither those still waiting nor those within their wait at the stop.
TEST(PingTally, SettledProbesAreThoseWhoseWaitEnded) {
    PingTally tally = sentTally(4);
    EXPECT_EQ(settledProbes(tally), 0u);
    expireWaits(tally, sentAt(1) + wait + 1, wait);  // probes 0 and 1 ran out
    EXPECT_EQ(tally.waiting, 2u);
    EXPECT_EQ(settledProbes(tally), 2u);
    closeRun(tally, sentAt(1) + wait + 2, wait);  // 2 and 3 still within their wait
    EXPECT_EQ(tally.unansweredWhenStopped, 2u);
    EXPECT_EQ(settledProbes(tally), 2u);
    EXPECT_EQ(tally.lost(), 2u);
}

}  // namespace
}  // namespace ramblet
