// SPDX-License-Identifier: MIT
// A reply leaves from the very address its datagram was sent to, in both serving modes, so that
// a connected client (as nc -u is) on a host with several addresses sees it.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace ramblet::test {
namespace {

TEST(ReplySource, IsTheIPv4AddressTheDatagramWasSentTo) {
    for (const auto& mode : bothModes) {
        SCOPED_TRACE(modeName(mode));
        Service service = startService(mode);
        for (const char* address : {"127.0.0.2", "127.1.2.3"}) {
            UdpClient client(AF_INET);
            const Endpoint to = loopback4(service.port, address);
            ASSERT_EQ(::connect(client.fd(), to.raw(), to.length), 0);
            ASSERT_EQ(::send(client.fd(), "via", 3, 0), 3);
            const auto reply = client.receive();
            ASSERT_TRUE(reply) << "no reply from " << address;
            EXPECT_EQ(reply->payload, "via");
            EXPECT_EQ(ipText(reply->from), address);
        }
    }
}

// The client sits on ::1, so the system's own choice of source would be ::1, not the address
// the datagram went to.
TEST(ReplySource, IsASecondIPv6AddressTheDatagramWasSentTo) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no privilege to create a network namespace";
    ASSERT_EQ(shell("ip -6 addr add fd00:5::7/128 dev lo nodad"), 0);
    for (const auto& mode : bothModes) {
        SCOPED_TRACE(modeName(mode));
        Service service = startService(mode);
        UdpClient client(loopback6(0, "::1"));
        expectEcho(client, loopback6(service.port, "fd00:5::7"), "second address");
        expectEcho(client, loopback6(service.port, "::1"), "first address");
    }
}

TEST(ReplySource, ABroadcastIsAnsweredFromAnAddressOfTheHost) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no privilege to create a network namespace";
    for (const auto& mode : bothModes) {
        SCOPED_TRACE(modeName(mode));
        Service service = startService(mode);
        UdpClient client(loopback4(0, "127.0.0.1"));
        int on = 1;
        ::setsockopt(client.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        client.sendTo(loopback4(service.port, "127.255.255.255"), "to all");
        const auto reply = client.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, "to all");
        EXPECT_EQ(ipText(reply->from), "127.0.0.1");
    }
}

}  // namespace
}  // namespace ramblet::test
