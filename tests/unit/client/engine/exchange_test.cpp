// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "errnotext.hpp"
#include "exchange.hpp"
#include "harness.hpp"
#include "icmpwords.hpp"
#include "pingreport.hpp"
#include "probefixtures.hpp"
#include "probesocket.hpp"
#include "udpsizes.hpp"

namespace ramblet::test {
namespace {

constexpr std::uint32_t stream = testStream;
constexpr std::int64_t wait = 100'000'000;

TEST(PingBounds, ACutReplyIsReceivedCorruptedAndMarkedCut) {
    PingTally tally;
    recordSent(tally, 9000, 0, 0);
    recordSent(tally, 9000, 1000, 1000);
    auto cut = probeBytes(9000, 0, 0);
    cut.resize(2048);
    const auto first = countProbeReply(tally, stream, cut, 50'000, 50'000, wait);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->match.truncatedFrom, std::optional<std::size_t>(9000));
    EXPECT_EQ(first->match.differing, 0u);  // what came is intact
    EXPECT_EQ(first->verdict.kind, ReplyKind::answer);
    EXPECT_EQ(replyLine(2048, "h", *first), "2048 bytes from h: seq=0 time=0.050 ms (truncated: 2048 of 9000 bytes)");

    auto cutAndFlipped = probeBytes(9000, 1, 1000);
    cutAndFlipped.resize(100);
    cutAndFlipped[60] ^= 1;
    const auto second = countProbeReply(tally, stream, cutAndFlipped, 60'000, 60'000, wait);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->match.differing, 1u);
    EXPECT_TRUE(second->match.truncatedFrom && !second->match.exact());
    EXPECT_EQ(tally.received, 2u);
    EXPECT_EQ(tally.corrupted, 2u);
}

// A probe past its wait is remembered still: a reply the kernel stamped within the wait answers
// it however late the client reads it, and a later one is late with its real round trip.
TEST(PingBounds, RepliesGoByTheirReceiveStampAndLateOnesKeepTheirRoundTrip) {
    PingTally tally;
    recordSent(tally, 64, 0, 0);
    recordSent(tally, 64, 10, 10);
    recordSent(tally, 64, 20, 20);
    expireWaits(tally, wait + 15, wait);  // probes 0 and 1 are past their wait, probe 2 is not yet
    EXPECT_EQ(tally.waiting, 1u);
    EXPECT_EQ(tally.lost(), 2u);
    ASSERT_NE(rememberedProbe(tally, 0), nullptr);
    const std::int64_t handled = 3 * wait;  // read long after
    const auto inTime = countProbeReply(tally, stream, probeBytes(64, 0, 0), wait - 5, handled, wait);
    ASSERT_TRUE(inTime.has_value());
    EXPECT_EQ(inTime->verdict.kind, ReplyKind::answer);
    EXPECT_EQ(inTime->verdict.roundTrip, wait - 5);
    const auto late = countProbeReply(tally, stream, probeBytes(64, 1, 10), 2 * wait, handled, wait);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->verdict.kind, ReplyKind::late);
    EXPECT_TRUE(late->verdict.timed);
    EXPECT_EQ(late->verdict.roundTrip, 2 * wait - 10);
    EXPECT_EQ(replyLine(64, "h", *late), "64 bytes from h: seq=1 time=200.000 ms (late)");
    EXPECT_EQ(tally.received, 1u);
    EXPECT_EQ(tally.late, 1u);
    EXPECT_EQ(tally.lost(), 1u);  // probe 1

    // Stopped while probe 2 is still within its wait: unanswered, not lost.
    closeRun(tally, wait + 15, wait);
    EXPECT_EQ(tally.unansweredWhenStopped, 1u);
    EXPECT_EQ(tally.waiting, 0u);
    EXPECT_EQ(tally.lost(), 1u);
    EXPECT_EQ(tally.received + tally.lost() + tally.unansweredWhenStopped, tally.transmitted);
}

TEST(PingCounting, RepliesAreCheckedAgainstTheProbeTheyName) {
    PingTally tally = sentTally(3);
    const auto reply = [&](const ProbeHeader& header) { return stamped(64, header); };
    const auto count = [&](const std::vector<unsigned char>& bytes) {
        return countProbeReply(tally, 9, bytes, 2'000'000, 2'000'000, 100'000'000);
    };
    auto intact = count(reply({9, 1, 1'000'000}));
    ASSERT_TRUE(intact.has_value());
    EXPECT_EQ(intact->match.sequence, 1u);
    EXPECT_EQ(intact->match.differing, 0u);
    EXPECT_EQ(intact->verdict.roundTrip, 1'000'000);

    auto flipped = reply({9, 2, 2'000'000});
    flipped[63] ^= 1;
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

    EXPECT_FALSE(count(reply({0x12345678, 0, 5})).has_value());  // another run's stream
    const auto neverSent = count(reply({9, 3, 0}));
    ASSERT_TRUE(neverSent.has_value());
    EXPECT_EQ(neverSent->verdict.kind, ReplyKind::corruptedNoProbe);
    EXPECT_EQ(replyLine(64, "h", *neverSent), "64 bytes from h: corrupted reply to no probe");
    EXPECT_EQ(tally.strays, 1u);
    EXPECT_EQ(tally.corruptedNoProbe, 1u);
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
    if (!sendIcmpError(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, client, echo.local(), first->payload.substr(0, 64), 1200))
        GTEST_SKIP() << "no raw socket to send an ICMP error with (needs root)";
    pollfd waiting{probes->get(), 0, 0};
    ASSERT_EQ(::poll(&waiting, 1, 2000), 1) << "the error did not arrive";
    ASSERT_TRUE(waiting.revents & POLLERR);

    EXPECT_EQ(sendProbe(probes->get(), small, 7, 1).error, 0);
    const auto second = echo.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload.size(), small.size());
}

// What the exchange told, in the order it told it.
struct Told {
    std::vector<std::pair<std::uint64_t, int>> sends;
    std::vector<ReplyEvent> replies;
    std::vector<std::pair<std::optional<std::uint64_t>, int>> errors;
};

ProbeEvents recordInto(Told& told) {
    ProbeEvents events;
    events.sent = [&told](std::uint64_t sequence, int error) { told.sends.emplace_back(sequence, error); };
    events.reply = [&told](const ReplyEvent& reply) { told.replies.push_back(reply); };
    events.error = [&told](const ErrorEvent& error) { told.errors.emplace_back(error.sequence, error.report.error); };
    return events;
}

constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// A connected probe socket to a peer that only listens.
UniqueFd probeSocketTo(const UdpClient& peer) {
    auto socket = openProbeSocket(peer.local(), false);
    if (!socket) ADD_FAILURE() << errnoText(socket.error());
    return socket ? std::move(*socket) : UniqueFd();
}

// A datagram socket whose peer's queue is full, so that every send finds no room.
UniqueFd socketWithAFullQueue(UniqueFd& peer) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return UniqueFd();
    UniqueFd mine(pair[0]);
    peer = UniqueFd(pair[1]);
    const char filler[64] = {};
    for (int i = 0; i < 100'000 && ::send(mine.get(), filler, sizeof filler, 0) > 0; ++i) {
    }
    return mine;
}

// Every refused send is an error; all but a full queue use up their number; none is transmitted.
// The stack's own report of a refusal, which it also queues, is not counted again.
TEST(PingExchange, RefusedSendsAreErrorsAndAllButAFullQueueUseUpTheirNumber) {
    const UdpClient peer(loopback4(0));
    struct Case {
        std::string what;
        std::function<UniqueFd(UniqueFd& keep)> open;
        std::size_t size;
        int error;  // of each of the two sends
        std::uint64_t numbered, transmitted, errors;
    };
    const Case cases[] = {
        {"sent", [&](UniqueFd&) { return probeSocketTo(peer); }, 64, 0, 2, 2, 0},
        {"full queue", socketWithAFullQueue, 64, EAGAIN, 0, 0, 2},
        {"longer than a datagram", [&](UniqueFd&) { return probeSocketTo(peer); }, maxPayloadIPv4 + 1, EMSGSIZE, 2, 0, 2},
        {"no destination", [](UniqueFd&) { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)); }, 64,
         EDESTADDRREQ, 2, 0, 2},
    };
    for (const Case& c : cases) {
        UniqueFd keep;
        const UniqueFd fd = c.open(keep);
        ASSERT_TRUE(fd) << c.what;
        Told told;
        Exchange exchange = makeExchange(fd.get(), {peer.local(), stream}, wait, recordInto(told));
        const ProbeSend first = sendNextProbe(exchange, c.size);
        const ProbeSend second = sendNextProbe(exchange, c.size);
        drainExchange(exchange, never);
        const PingTally& t = exchange.route.tally;
        EXPECT_EQ(first.send.error, c.error) << c.what << ": " << errnoText(first.send.error);
        EXPECT_EQ(second.send.error, c.error) << c.what;
        const std::uint64_t secondNumber = c.numbered == 0 ? 0 : 1;
        EXPECT_EQ(told.sends, (std::vector<std::pair<std::uint64_t, int>>{{0, c.error}, {secondNumber, c.error}})) << c.what;
        EXPECT_EQ(t.nextSequence, c.numbered) << c.what;
        EXPECT_EQ(t.transmitted, c.transmitted) << c.what;
        EXPECT_EQ(t.errors, c.errors) << c.what;
        EXPECT_EQ(t.waiting, c.transmitted) << c.what;
        EXPECT_TRUE(told.errors.empty()) << c.what;
    }
}

// A peer that floods: each wake-up takes at most the budget, and every datagram is counted once,
// in the order it came.
TEST(PingExchange, AFloodIsTakenABudgetAtATimeAndEveryCopyCountedOnce) {
    const UdpClient peer(loopback4(0));
    const UniqueFd fd = probeSocketTo(peer);
    ASSERT_TRUE(fd);
    Told told;
    Exchange exchange = makeExchange(fd.get(), {peer.local(), stream}, wait, recordInto(told));
    sendNextProbe(exchange, 64);
    const auto probe = peer.receive();
    ASSERT_TRUE(probe);
    constexpr int copies = drainBudget + drainBudget / 2;
    for (int i = 0; i < copies; ++i) peer.sendTo(probe->from, probe->payload);
    peer.sendTo(probe->from, "not a probe");

    drainExchange(exchange, never);
    const PingTally& t = exchange.route.tally;
    EXPECT_EQ(told.replies.size(), static_cast<std::size_t>(drainBudget));
    EXPECT_EQ(t.received, 1u);
    EXPECT_EQ(t.duplicates, static_cast<std::uint64_t>(drainBudget - 1));
    drainExchange(exchange, never);
    EXPECT_EQ(told.replies.size(), static_cast<std::size_t>(copies + 1));
    EXPECT_EQ(t.received, 1u);
    EXPECT_EQ(t.duplicates, static_cast<std::uint64_t>(copies - 1));
    EXPECT_EQ(t.strays, 1u);
    ASSERT_TRUE(told.replies.front().counted);
    EXPECT_EQ(told.replies.front().counted->verdict.kind, ReplyKind::answer);
    EXPECT_EQ(told.replies[1].counted->verdict.kind, ReplyKind::duplicate);
    EXPECT_FALSE(told.replies.back().counted);
    EXPECT_EQ(told.replies.back().bytes, 11u);
}

// A peer that has gone: the network's "connection refused" is one error, charged to the probe it
// quotes, and the next probe leaves.
TEST(PingExchange, AClosedPortIsOneErrorChargedToItsProbe) {
    Endpoint gone;
    { gone = UdpClient(loopback4(0)).local(); }
    auto socket = openProbeSocket(gone, false);
    ASSERT_TRUE(socket) << errnoText(socket.error());
    Told told;
    Exchange exchange = makeExchange(socket->get(), {gone, stream}, wait, recordInto(told));
    sendNextProbe(exchange, 64);
    ASSERT_TRUE(readable(socket->get(), 2s)) << "no error came back";
    drainExchange(exchange, never);
    EXPECT_EQ(sendNextProbe(exchange, 64).send.error, 0);
    ASSERT_TRUE(readable(socket->get(), 2s)) << "no error came back";
    drainExchange(exchange, never);

    const PingTally& t = exchange.route.tally;
    const std::vector<std::pair<std::optional<std::uint64_t>, int>> charged{{0, ECONNREFUSED}, {1, ECONNREFUSED}};
    EXPECT_EQ(told.errors, charged);
    EXPECT_EQ(t.errors, 2u);
    EXPECT_EQ(t.transmitted, 2u);
    EXPECT_EQ(t.received, 0u);
    EXPECT_TRUE(told.replies.empty());
}

// A firewall on this host that rejects every probe: each send fails, and the rejection's message
// about that probe is its one error, told once with what it said and who said it; no number is
// used twice and nothing is transmitted.
TEST(PingExchange, ALocalRejectionIsOneErrorToldOnce) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
    if (shell("command -v iptables >/dev/null") != 0) GTEST_SKIP() << "iptables is not installed";
    const UdpClient peer(loopback4(0));
    ASSERT_EQ(shell("iptables -A OUTPUT -p udp --dport " + std::to_string(portOf(peer.local())) +
                    " -j REJECT --reject-with icmp-admin-prohibited"),
              0);
    const UniqueFd fd = probeSocketTo(peer);
    ASSERT_TRUE(fd);
    Told told;
    std::vector<ErrorEvent> events;
    ProbeEvents recording = recordInto(told);
    recording.error = [&](const ErrorEvent& error) { events.push_back(error); };
    Exchange exchange = makeExchange(fd.get(), {peer.local(), stream}, wait, recording);
    EXPECT_EQ(sendNextProbe(exchange, 64).send.error, EHOSTUNREACH);
    EXPECT_EQ(sendNextProbe(exchange, 64).send.error, EHOSTUNREACH);
    drainExchange(exchange, never);

    const PingTally& t = exchange.route.tally;
    EXPECT_TRUE(told.sends.empty());
    ASSERT_EQ(events.size(), 2u);
    for (std::uint64_t seq = 0; seq < 2; ++seq) {
        EXPECT_EQ(events[seq].sequence, seq);
        EXPECT_EQ(errorWords(events[seq].report), "Packet filtered");
        ASSERT_TRUE(events[seq].offender);
        EXPECT_EQ(ipText(*events[seq].offender), "127.0.0.1");
    }
    EXPECT_EQ(t.errors, 2u);
    EXPECT_EQ(t.nextSequence, 2u);
    EXPECT_EQ(t.transmitted, 0u);
    EXPECT_EQ(t.waiting, 0u);
}

// A report about an earlier probe that fails the next send is counted as the earlier probe's, and
// the next probe leaves all the same.
TEST(PingExchange, AnEarlierProbesReportThatFailsASendIsChargedToIt) {
    Endpoint gone;
    { gone = UdpClient(loopback4(0)).local(); }
    auto socket = openProbeSocket(gone, false);
    ASSERT_TRUE(socket) << errnoText(socket.error());
    Told told;
    Exchange exchange = makeExchange(socket->get(), {gone, stream}, wait, recordInto(told));
    sendNextProbe(exchange, 64);
    ASSERT_TRUE(readable(socket->get(), 2s)) << "no error came back";
    // Not drained: the report waits, and the next send meets it.
    EXPECT_EQ(sendNextProbe(exchange, 64).send.error, 0);
    EXPECT_EQ(told.errors, (std::vector<std::pair<std::optional<std::uint64_t>, int>>{{0, ECONNREFUSED}}));
    EXPECT_EQ(told.sends, (std::vector<std::pair<std::uint64_t, int>>{{0, 0}, {1, 0}}));
    const PingTally& t = exchange.route.tally;
    EXPECT_EQ(t.transmitted, 2u);
    EXPECT_EQ(t.errors, 1u);
}

}  // namespace
}  // namespace ramblet::test
