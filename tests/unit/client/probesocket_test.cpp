// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "errnotext.hpp"
#include "harness.hpp"
#include "probesocket.hpp"
#include "sockopt.hpp"

namespace ramblet::test {
namespace {

// Room for a fast run's replies, as much as the system allows, and the socket's drops reported
// with what it receives, over both families.
TEST(ProbeSocket, HasRoomForAFastRunAndTellsItsDrops) {
    long long cap = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    const bool privileged = ::geteuid() == 0;  // may pass net.core.rmem_max
    for (const Endpoint& to : {loopback4(9), loopback6(9)}) {
        const auto socket = openProbeSocket(to, false);
        ASSERT_TRUE(socket) << errnoText(socket.error());
        const auto buffer = intOption(socket->get(), SOL_SOCKET, SO_RCVBUF);
        ASSERT_TRUE(buffer);
        // The kernel reports twice what was set, for its own bookkeeping.
        const long long asked = privileged ? probeReceiveBufferBytes : std::min<long long>(cap, probeReceiveBufferBytes);
        EXPECT_GE(*buffer, 2 * asked);
        EXPECT_EQ(intOption(socket->get(), SOL_SOCKET, SO_RXQ_OVFL), 1);
    }
}

}  // namespace
}  // namespace ramblet::test
