// SPDX-License-Identifier: MIT
// Sending a probe on the client's connected socket, where the kernel hands a network error that
// arrived after its probe's wait to the next send.
#include <gtest/gtest.h>

#include <netinet/ip_icmp.h>
#include <poll.h>

#include <vector>

#include "datagramio.hpp"
#include "errnotext.hpp"
#include "harness.hpp"
#include "probesocket.hpp"

namespace ramblet::test {
namespace {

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

}  // namespace
}  // namespace ramblet::test
