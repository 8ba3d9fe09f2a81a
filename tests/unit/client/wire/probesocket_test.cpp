// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "errnotext.hpp"
#include "harness.hpp"
#include "probesocket.hpp"
#include "sockopt.hpp"

namespace ramblet::test {
namespace {

// Room for a fast run's replies, as much as the system allows, and the socket's drops reported
// with what it receives, over both families.
TEST(ProbeSocket, HasRoomForAFastRunAndTellsItsDrops) {
    // cap stays 0 when rmem_max cannot be read, and the lower bound below then becomes 0 for an
    // unprivileged run.
    long long cap = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    const bool privileged = ::geteuid() == 0;  // may pass net.core.rmem_max
    // Both families must get the same receive room and the same drop reporting.
    for (const Endpoint& to : {loopback4(9), loopback6(9)}) {
        const auto socket = openProbeSocket(to, false);
        ASSERT_TRUE(socket) << errnoText(socket.error());
        const auto buffer = intOption(socket->get(), SOL_SOCKET, SO_RCVBUF);
        ASSERT_TRUE(buffer);
        // The kernel reports twice what was set, for its own bookkeeping.
        const long long asked = privileged ? probeReceiveBufferBytes : std::min<long long>(cap, probeReceiveBufferBytes);
        EXPECT_GE(*buffer, 2 * asked);
        // With SO_RXQ_OVFL on, each received datagram carries the socket's count of drops.
        EXPECT_EQ(intOption(socket->get(), SOL_SOCKET, SO_RXQ_OVFL), 1);
    }
}

// Reads back the address and port the socket is bound to, so the test checks what the kernel
// applied rather than what was asked.
Endpoint boundTo(int fd) {
    Endpoint local;
    local.length = sizeof local.storage;
    ::getsockname(fd, local.raw(), &local.length);
    return local;
}

// What the command line asks of the socket is set on it, for each family by its own option.
TEST(ProbeSocket, TakesTheSourceTheHopLimitAndTheMarkAsked) {
    struct Case {
        Endpoint to;
        std::string source;
        int level, hops, mark, receiveMark;
    };
    // One free port serves the cases of both families.
    const std::uint16_t port = freePort();
    // Each family sets its hop limit, its outgoing mark and the flag that reports a reply's mark
    // through its own option names, all at the family's level.
    const Case cases[] = {
        {loopback4(9), "127.0.0.2", IPPROTO_IP, IP_TTL, IP_TOS, IP_RECVTOS},
        {loopback6(9), "::1", IPPROTO_IPV6, IPV6_UNICAST_HOPS, IPV6_TCLASS, IPV6_RECVTCLASS},
    };
    for (const Case& c : cases) {
        ProbeSocketSetup setup;
        setup.sourceAddress = c.source;
        setup.sourcePort = port;
        setup.ttl = 3;
        setup.tos = 0xb8;
        const auto socket = openProbeSocket(c.to, setup);
        ASSERT_TRUE(socket) << socket.error().step << ": " << errnoText(socket.error().error);
        const int fd = socket->get();
        // The bound address must be exactly the source and port asked for, compared in the same
        // text form.
        EXPECT_EQ(endpointText(boundTo(fd)), hostPortText(c.source, port));
        EXPECT_EQ(intOption(fd, c.level, c.hops), 3);
        EXPECT_EQ(intOption(fd, c.level, c.mark), 0xb8);
        // The receive flag must be on so that each reply tells the mark it arrived with.
        EXPECT_EQ(intOption(fd, c.level, c.receiveMark), 1);
    }
    // Without a setup the kernel chooses, and replies still tell their mark.
    const auto plain = openProbeSocket(loopback4(9), ProbeSocketSetup{});
    ASSERT_TRUE(plain);
    // No mark was asked for, so the kernel's default of 0 stays in place, while the receive flag
    // is still on.
    EXPECT_EQ(intOption(plain->get(), IPPROTO_IP, IP_TOS), 0);
    EXPECT_EQ(intOption(plain->get(), IPPROTO_IP, IP_RECVTOS), 1);
}

// A named interface binds the socket to that device; SO_BINDTODEVICE reads the name back into a
// zeroed IFNAMSIZ buffer.
TEST(ProbeSocket, AnInterfaceNameBindsToTheDevice) {
    ProbeSocketSetup setup;
    setup.interfaceName = "lo";
    const auto socket = openProbeSocket(loopback4(9), setup);
    ASSERT_TRUE(socket) << socket.error().step << ": " << errnoText(socket.error().error);
    char name[IFNAMSIZ] = {};
    socklen_t length = sizeof name;
    ASSERT_EQ(::getsockopt(socket->get(), SOL_SOCKET, SO_BINDTODEVICE, name, &length), 0);
    EXPECT_STREQ(name, "lo");
}

// Each setup the system refuses names its step and the option that asked for it.
TEST(ProbeSocket, ARefusedSetupSaysWhichOptionFailed) {
    const UdpClient holder(loopback4(0));
    struct Case {
        Endpoint to;
        ProbeSocketSetup setup;
        std::string step;
        int error;
    };
    // Builds a default setup changed only by the given lambda, so each case differs from the
    // defaults in one place.
    const auto with = [](auto change) {
        ProbeSocketSetup setup;
        change(setup);
        return setup;
    };
    const std::uint16_t taken = portOf(holder.local());
    // Each step names what was tried, followed by the command-line options that asked for it in
    // parentheses. A source address of the other family is refused with EAFNOSUPPORT and a
    // sentence naming the target's family.
    const Case cases[] = {
        {loopback4(9), with([](ProbeSocketSetup& s) { s.interfaceName = "nosuch0"; }),
         "send through interface nosuch0 (-I)", ENODEV},
        {loopback4(9), with([](ProbeSocketSetup& s) { s.sourceAddress = "192.0.2.7"; }), "bind to 192.0.2.7 (-I)",
         EADDRNOTAVAIL},
        {loopback4(9), with([&](ProbeSocketSetup& s) { s.sourcePort = taken; }),
         "bind to port " + std::to_string(taken) + " (--source-port)", EADDRINUSE},
        {loopback4(9), with([&](ProbeSocketSetup& s) { s.sourceAddress = "127.0.0.1", s.sourcePort = taken; }),
         "bind to 127.0.0.1:" + std::to_string(taken) + " (-I, --source-port)", EADDRINUSE},
        {loopback6(9), with([](ProbeSocketSetup& s) { s.sourceAddress = "127.0.0.1"; }),
         "send from 127.0.0.1 (-I): it is not an IPv6 address, as the target is", EAFNOSUPPORT},
        {loopback4(9), with([](ProbeSocketSetup& s) { s.sourceAddress = "::1"; }),
         "send from ::1 (-I): it is not an IPv4 address, as the target is", EAFNOSUPPORT},
    };
    for (const Case& c : cases) {
        const auto socket = openProbeSocket(c.to, c.setup);
        // A setup that opened after all stops the test here, before error() is read from a result
        // that holds no error.
        ASSERT_FALSE(socket) << c.step;
        EXPECT_EQ(socket.error().step, c.step);
        EXPECT_EQ(socket.error().error, c.error) << c.step << ": " << errnoText(socket.error().error);
    }
}

}  // namespace
}  // namespace ramblet::test
