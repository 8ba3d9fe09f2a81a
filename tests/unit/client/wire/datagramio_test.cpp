// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "datagramio.hpp"
#include "errnotext.hpp"
#include "harness.hpp"
#include "pingtally.hpp"
#include "probesocket.hpp"
#include "sockopt.hpp"

namespace ramblet::test {
namespace {

// An ICMP error about a probe comes off the error queue with what it said (type, code, the MTU it
// names) and who said it, besides the errno the kernel made of it.
TEST(QueuedErrors, CarryTheMessageAndItsSender) {
    struct Case {
        int type, code;
        std::uint16_t mtu;
        int error;
    };
    const Case cases[] = {
        {ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, ECONNREFUSED},
        {ICMP_DEST_UNREACH, ICMP_PKT_FILTERED, 0, EHOSTUNREACH},
        {ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 1200, EMSGSIZE},
        {ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, EHOSTUNREACH},
    };
    for (const Case& c : cases) {
        const UdpClient echo(loopback4(0));
        const auto probes = openProbeSocket(echo.local(), false);
        ASSERT_TRUE(probes) << errnoText(probes.error());
        Endpoint client;
        client.length = sizeof client.storage;
        ASSERT_EQ(::getsockname(probes->get(), client.raw(), &client.length), 0);
        const std::vector<unsigned char> probe(100, 0x5a);
        ASSERT_TRUE(sendDatagram(probes->get(), probe));
        const auto sent = echo.receive();
        ASSERT_TRUE(sent);
        if (!sendIcmpError(c.type, c.code, client, echo.local(), sent->payload, c.mtu))
            GTEST_SKIP() << "no raw socket to send an ICMP error with (needs root)";
        ASSERT_TRUE(readable(probes->get(), 2s)) << "no error came back";

        std::vector<unsigned char> quoted(1000);
        const auto queued = receiveQueuedError(probes->get(), quoted);
        ASSERT_TRUE(queued) << errnoText(queued.error());
        EXPECT_EQ(queued->report.origin, ErrorOrigin::icmp);
        EXPECT_EQ(queued->report.type, c.type);
        EXPECT_EQ(queued->report.code, c.code);
        EXPECT_EQ(queued->report.info, c.mtu);
        EXPECT_EQ(queued->report.error, c.error) << errnoText(queued->report.error);
        EXPECT_FALSE(queued->fromHere);
        ASSERT_TRUE(queued->offender);
        EXPECT_EQ(ipText(*queued->offender), "127.0.0.1");
        EXPECT_EQ(queued->quotedLength, probe.size());
        EXPECT_EQ(portOf(queued->destination), portOf(echo.local()));
        const auto none = receiveQueuedError(probes->get(), quoted);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), EAGAIN);
    }
}

// What the socket dropped for want of room is the same figure in the datagrams received after the
// drops and in the socket's own count, and goes into the tally once.
TEST(SocketDrops, ReceptionsAndTheSocketsCountAgree) {
    const UdpClient receiver(loopback4(0));
    const int fd = receiver.fd();
    ASSERT_TRUE(setIntOption(fd, SOL_SOCKET, SO_RXQ_OVFL, 1));
    ASSERT_TRUE(setIntOption(fd, SOL_SOCKET, SO_RCVBUF, 4096));  // the kernel's least
    const UdpClient sender(AF_INET);
    const std::string datagram(1000, 'x');
    for (int i = 0; i < 200; ++i) sender.sendTo(receiver.local(), datagram);
    std::vector<unsigned char> buffer(2000);
    const auto first = receiveDatagram(fd, buffer);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->dropsSoFar) << "queued before any drop";
    const auto dropped = socketDrops(fd);
    ASSERT_TRUE(dropped);
    ASSERT_GT(*dropped, 0u);
    while (receiveDatagram(fd, buffer)) {
    }
    sender.sendTo(receiver.local(), datagram);
    ASSERT_TRUE(readable(fd, 2s));
    const auto after = receiveDatagram(fd, buffer);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->dropsSoFar, dropped);

    PingTally tally;
    noteHostDrops(tally, *after->dropsSoFar);
    noteHostDrops(tally, *socketDrops(fd));  // the same total again: nothing new
    EXPECT_EQ(tally.droppedByHost, *dropped);
}

// Each reply says the DSCP/ECN byte (traffic class) it arrived with, over both families, also when
// the stamp and the count of drops come with it: the room for control messages holds all three.
TEST(ReplyMarks, EveryDatagramTellsTheByteItArrivedWithBesideItsStampAndDrops) {
    struct Case {
        Endpoint local;
        int level, option;
    };
    const Case cases[] = {{loopback4(0), IPPROTO_IP, IP_TOS}, {loopback6(0), IPPROTO_IPV6, IPV6_TCLASS}};
    for (const Case& c : cases) {
        const UdpClient echo(c.local);
        const auto probes = openProbeSocket(echo.local(), false);
        ASSERT_TRUE(probes) << errnoText(probes.error());
        const int fd = probes->get();
        Endpoint client;
        client.length = sizeof client.storage;
        ASSERT_EQ(::getsockname(fd, client.raw(), &client.length), 0);
        // Drops first, so that the reply that follows carries their count as well.
        ASSERT_TRUE(setIntOption(fd, SOL_SOCKET, SO_RCVBUF, 4096));
        const std::string filler(1000, 'x');
        for (int i = 0; i < 200; ++i) echo.sendTo(client, filler);
        std::vector<unsigned char> buffer(2000);
        for (int i = 0; i < 1000 && receiveDatagram(fd, buffer); ++i) {
        }
        ASSERT_TRUE(socketDrops(fd).value_or(0) > 0) << "no drops to report";
        for (const int mark : {0xb8, 0x01, 0x00}) {
            ASSERT_TRUE(setIntOption(echo.fd(), c.level, c.option, mark));
            echo.sendTo(client, "reply");
            ASSERT_TRUE(readable(fd, 2s));
            const auto got = receiveDatagram(fd, buffer);
            ASSERT_TRUE(got) << errnoText(got.error());
            EXPECT_EQ(got->mark, mark) << endpointText(c.local);
            EXPECT_TRUE(got->stampReal) << endpointText(c.local);
            EXPECT_EQ(got->dropsSoFar, socketDrops(fd)) << endpointText(c.local);
        }
    }
}

// The socket's total is a 32-bit counter: the tally follows it across a wrap, and an older reading
// taken after a newer one adds nothing.
TEST(SocketDrops, TheTallyFollowsTheCounterAcrossAWrap) {
    PingTally tally;
    for (const std::uint32_t total : {0x7000'0000u, 0xe000'0000u, 0xffff'fff0u}) noteHostDrops(tally, total);
    noteHostDrops(tally, 0xffff'ffe0u);  // older
    EXPECT_EQ(tally.droppedByHost, 0xffff'fff0u);
    noteHostDrops(tally, 0x10u);
    EXPECT_EQ(tally.droppedByHost, 0x1'0000'0010u);
}

}  // namespace
}  // namespace ramblet::test
