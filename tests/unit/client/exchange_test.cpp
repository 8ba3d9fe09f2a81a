// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <netinet/ip_icmp.h>
#include <poll.h>

#include <vector>

#include "errnotext.hpp"
#include "exchange.hpp"
#include "harness.hpp"
#include "pingreport.hpp"
#include "probefixtures.hpp"
#include "probesocket.hpp"

namespace ramblet::test {
namespace {

// Tests of how a `PingTally` counts replies. `recordSent` notes each probe, `countProbeReply` then
// classifies the bytes that come back as an answer, a late reply, a stray or a corrupted one, and
// `forgetExpired` drops probes whose wait has run out, so the order of calls in each test decides
// the verdict. The last test checks that a pending ICMP error from a large send does not fail a
// later small send.
constexpr std::uint32_t stream = testStream;
// Each probe's wait in nanoseconds, 100 ms, shared by the tests below.
constexpr std::int64_t wait = 100'000'000;

TEST(PingBounds, ACutReplyIsReceivedCorruptedAndMarkedCut) {
    PingTally tally;
    recordSent(tally, 9000, 0, 0);
    recordSent(tally, 9000, 1000, 1000);
    auto cut = probeBytes(9000, 0, 0);
    // Keeps 2048 of the 9000 sent bytes: the match records the sent size in `truncatedFrom` and
    // finds no differing byte. The reply is still an answer but is counted as corrupted, and
    // 50'000 ns prints as 0.050 ms.
    cut.resize(2048);
    const auto first = countProbeReply(tally, stream, cut, 50'000, 50'000, wait);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->match.truncatedFrom, std::optional<std::size_t>(9000));
    EXPECT_EQ(first->match.differing, 0u);  // what came is intact
    EXPECT_EQ(first->verdict.kind, ReplyKind::answer);
    EXPECT_EQ(replyLine(2048, "h", *first), "2048 bytes from h: seq=0 time=0.050 ms (truncated: 2048 of 9000 bytes)");

    auto cutAndFlipped = probeBytes(9000, 1, 1000);
    cutAndFlipped.resize(100);
    // One flipped bit inside the 100 kept bytes makes `differing` 1 on top of the cut, so the
    // match is not exact.
    cutAndFlipped[60] ^= 1;
    const auto second = countProbeReply(tally, stream, cutAndFlipped, 60'000, 60'000, wait);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->match.differing, 1u);
    EXPECT_TRUE(second->match.truncatedFrom && !second->match.exact());
    EXPECT_EQ(tally.received, 2u);
    EXPECT_EQ(tally.corrupted, 2u);
}

TEST(PingBounds, ProbesPastTheirWaitAreForgottenAndTheirRepliesLate) {
    PingTally tally;
    recordSent(tally, 64, 0, 0);
    recordSent(tally, 64, 10, 10);
    // At 100'000'005 ns, probe 0 (sent at 0) is past its 100 ms wait, while probe 1 (sent at 10)
    // still has 5 ns left.
    forgetExpired(tally, wait + 5, wait);  // probe 0 is past its wait, probe 1 is not yet
    EXPECT_EQ(rememberedProbe(tally, 0), nullptr);
    EXPECT_NE(rememberedProbe(tally, 1), nullptr);
    EXPECT_EQ(tally.unanswered, 1u);
    // The reply names a probe that is no longer remembered, so it is counted as late and
    // `received` stays 0.
    const auto forgotten = countProbeReply(tally, stream, probeBytes(64, 0, 0), std::nullopt, wait + 6, wait);
    ASSERT_TRUE(forgotten.has_value());
    EXPECT_EQ(forgotten->verdict.kind, ReplyKind::late);
    EXPECT_EQ(tally.late, 1u);
    EXPECT_EQ(tally.received, 0u);
}

TEST(PingCounting, RepliesAreCheckedAgainstTheProbeTheyName) {
    PingTally tally = sentTally(3);
    const auto reply = [&](const ProbeHeader& header) { return stamped(64, header); };
    const auto count = [&](const std::vector<unsigned char>& bytes) {
        return countProbeReply(tally, 9, bytes, 2'000'000, 2'000'000, 100'000'000);
    };
    // The header carries stream 9, sequence 1 and send time 1'000'000. With arrival at 2'000'000,
    // the round trip is 1'000'000 ns.
    auto intact = count(reply({9, 1, 1'000'000}));
    ASSERT_TRUE(intact.has_value());
    EXPECT_EQ(intact->match.sequence, 1u);
    EXPECT_EQ(intact->match.differing, 0u);
    EXPECT_EQ(intact->verdict.roundTrip, 1'000'000);

    auto flipped = reply({9, 2, 2'000'000});
    flipped[63] ^= 1;
    // The appended byte counts as differing too, which gives 2 with the flipped one.
    flipped.push_back(0);
    const auto corrupted = count(flipped);
    ASSERT_TRUE(corrupted.has_value());
    EXPECT_EQ(corrupted->match.differing, 2u);  // the flipped byte and the extra one
    EXPECT_EQ(tally.corrupted, 1u);

    auto damagedMarker = reply({9, 0, 0});
    damagedMarker[1] ^= 0x5a;
    const auto named = count(damagedMarker);
    ASSERT_TRUE(named.has_value()) << "one damaged byte of the marker still names the probe";
    EXPECT_EQ(named->match.sequence, 0u);
    EXPECT_EQ(named->match.differing, 1u);
    EXPECT_EQ(tally.corrupted, 2u);

    // A foreign stream and a sequence never sent are both strays and return nothing. This leaves 2
    // strays and the 3 earlier replies received.
    EXPECT_FALSE(count(reply({0x12345678, 0, 0})).has_value());  // another run's stream
    EXPECT_FALSE(count(reply({9, 3, 0})).has_value());           // never sent
    EXPECT_EQ(tally.strays, 2u);
    EXPECT_EQ(tally.received, 3u);
}

// A path's late "fragmentation needed" about a large probe must not refuse the next, small one:
// the payload search would take it for the local interface's verdict on the small size.
TEST(ProbeSend, APathsLateTooLongIsNotTheNextSendsVerdict) {
    // Its own network, so the path MTU the error teaches the kernel stays with this test.
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
    const UdpClient echo(loopback4(0));
    const auto probes = openProbeSocket(echo.local(), true);
    ASSERT_TRUE(probes) << errnoText(probes.error());
    Endpoint client;
    client.length = sizeof client.storage;
    ASSERT_EQ(::getsockname(probes->get(), client.raw(), &client.length), 0);

    std::vector<unsigned char> large(2000), small(100);
    ASSERT_EQ(sendProbe(probes->get(), large, 7, 0).error, 0);
    const auto first = echo.receive();
    ASSERT_TRUE(first);
    // Forges a fragmentation-needed error with an MTU of 1200, quoting the first 64 bytes of the
    // large probe back to the probe socket.
    if (!sendIcmpError(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, client, echo.local(), first->payload.substr(0, 64), 1200))
        GTEST_SKIP() << "no raw socket to send an ICMP error with (needs root)";
    pollfd waiting{probes->get(), 0, 0};
    // Waits up to 2 s until the error is pending on the socket as POLLERR.
    ASSERT_EQ(::poll(&waiting, 1, 2000), 1) << "the error did not arrive";
    ASSERT_TRUE(waiting.revents & POLLERR);

    // The small send must succeed despite that pending error, and the echo must receive all 100
    // bytes.
    EXPECT_EQ(sendProbe(probes->get(), small, 7, 1).error, 0);
    const auto second = echo.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload.size(), small.size());
}

}  // namespace
}  // namespace ramblet::test
