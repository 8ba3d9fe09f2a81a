// SPDX-License-Identifier: MIT
// What a prober that runs until stopped counts from the loop's events: each probe sent ends once,
// as answered, lost or stopped, whatever order the tally's verdicts and the waits running out come in.
#include <gtest/gtest.h>
#include <netinet/ip_icmp.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "cumulativecounts.hpp"
#include "pingtally.hpp"
#include "probefixtures.hpp"

namespace ramblet {
namespace {

constexpr std::int64_t wait = 100'000'000;

// A tally and the counters kept beside it, fed the events the loop would tell.
struct Fed {
    PingTally tally;
    CumulativeCounts counts;

    void send(std::size_t probes) {
        for (std::size_t i = 0; i < probes; ++i) {
            const std::uint64_t seq = tally.nextSequence;
            recordSent(tally, 64, sentAt(seq), sentAt(seq));
            countSentEvent(counts, 0);
        }
    }
    // A reply to `seq` stamped `rtt` after it left, read at `readAfter` after it left.
    ReplyVerdict reply(std::uint64_t seq, std::int64_t rtt, std::int64_t readAfter, std::size_t differing = 0) {
        const ReplyMatch match{seq, differing, std::nullopt};
        const ReplyVerdict verdict = countReply(tally, match, sentAt(seq) + rtt, sentAt(seq) + readAfter, wait);
        countReplyEvent(counts, {64, CountedReply{match, verdict}});
        return verdict;
    }
    void expireAt(std::int64_t now) {
        expireWaits(tally, now, wait, [this](std::uint64_t) { countUnansweredEvent(counts); });
    }
};

TEST(CumulativeCounts, EachProbeEndsOnceAsAnsweredLostOrStopped) {
    Fed fed;
    fed.send(9);
    fed.reply(0, 50'000, 60'000);                 // answered
    fed.reply(0, 70'000, 80'000);                 // ... and its duplicate
    fed.reply(1, wait + 5, wait + 10);            // late, read before its wait was seen to run out
    fed.reply(5, 40'000, 50'000);                 // answered before probe 4: 4 is reordered
    fed.reply(4, 900'000, 2'000'000, 3);          // answered, corrupted
    fed.expireAt(sentAt(3) + wait + 1);           // 2 and 3 run out unanswered
    fed.reply(2, wait + 50, wait + 3'000'000);    // late, after its wait ran out: lost once
    const ReplyVerdict stampedInTime = fed.reply(3, wait - 10, wait + 2'000'000);
    EXPECT_EQ(stampedInTime.kind, ReplyKind::answer);  // the tally takes it back from the lost ...
    EXPECT_TRUE(stampedInTime.afterRunOut);            // ... a counter cannot
    fed.expireAt(sentAt(7) + wait + 1);           // 6 and 7 run out
    countReplyEvent(fed.counts, {64, std::nullopt});  // a stray
    countRunStopped(fed.counts);                  // 8 in flight

    const CumulativeCounts& c = fed.counts;
    EXPECT_EQ(c.sent, 9u);
    EXPECT_EQ(c.replies, 3u);  // 0 4 5
    EXPECT_EQ(c.lost, 5u);     // 1 2 3 6 7
    EXPECT_EQ(c.unansweredWhenStopped, 1u);
    EXPECT_EQ(c.sent, c.replies + c.lost + c.unansweredWhenStopped);
    EXPECT_EQ(c.inFlight, 0u);
    EXPECT_EQ(c.late, 3u);  // 1 2 3
    EXPECT_EQ(c.duplicates, 1u);
    EXPECT_EQ(c.reordered, 1u);
    EXPECT_EQ(c.corrupted, 1u);
    EXPECT_EQ(c.strays, 1u);
    EXPECT_EQ(c.roundTrips.count, c.replies);
    EXPECT_DOUBLE_EQ(c.roundTrips.sumSeconds, (50'000 + 40'000 + 900'000) / 1e9);
    EXPECT_EQ(c.roundTrips.perBucket[0], 2u);  // at or below 0.1 ms
    EXPECT_EQ(c.roundTrips.perBucket[3], 1u);  // above 0.5 ms, at or below 1 ms
    // The tally itself takes probe 3 as answered: only the counter keeps it lost.
    EXPECT_EQ(fed.tally.received, 4u);
}

TEST(CumulativeCounts, ErrorsAreCountedByKindWhoeverTellsThem) {
    CumulativeCounts counts;
    countSentEvent(counts, ENOBUFS);  // a refused send: no probe left
    countSentEvent(counts, EPERM);
    ErrorReport portUnreachable{ErrorOrigin::icmp, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, ECONNREFUSED};
    countErrorEvent(counts, {3, portUnreachable, std::nullopt});
    ErrorReport ttl{ErrorOrigin::icmp, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, EHOSTUNREACH};
    countErrorEvent(counts, {std::nullopt, ttl, std::nullopt});
    EXPECT_EQ(counts.sent, 0u);
    EXPECT_EQ(counts.inFlight, 0u);
    EXPECT_EQ(counts.errorsByKind[ErrorKind::sendRefused], 2u);
    EXPECT_EQ(counts.errorsByKind[ErrorKind::refused], 1u);
    EXPECT_EQ(counts.errorsByKind[ErrorKind::ttlExceeded], 1u);
    EXPECT_EQ(counts.errorsByKind.total(), 4u);
}

// The counters go on across runs: what one run left in flight is stopped, and the next run's
// probes count on top.
TEST(CumulativeCounts, RunsAddUp) {
    Fed first;
    first.send(3);
    first.reply(0, 10'000, 20'000);
    countRunStopped(first.counts);
    Fed second;
    second.counts = first.counts;
    second.send(2);
    second.reply(1, 10'000, 20'000);
    second.expireAt(sentAt(1) + wait + 1);
    EXPECT_EQ(second.counts.sent, 5u);
    EXPECT_EQ(second.counts.replies, 2u);
    EXPECT_EQ(second.counts.lost, 1u);
    EXPECT_EQ(second.counts.unansweredWhenStopped, 2u);
    EXPECT_EQ(second.counts.inFlight, 0u);
}

}  // namespace
}  // namespace ramblet
