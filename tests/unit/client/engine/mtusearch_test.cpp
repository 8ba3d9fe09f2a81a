// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "errnotext.hpp"
#include "harness.hpp"
#include "mtusearch.hpp"
#include "probesocket.hpp"

namespace ramblet::test {
namespace {

// The search over a loopback of MTU 1400 against an echo: each size the interface refuses is a
// send refused, so an error like any other, and no probe transmitted.
TEST(PingMtuSearch, ASizeTheInterfaceRefusesIsAnError) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
    ASSERT_EQ(shell("ip link set lo mtu 1400"), 0);
    for (const auto& [address, largest] : {std::pair{loopback4(0), 1372}, std::pair{loopback6(0), 1352}}) {
        const UdpClient echo(address);
        std::atomic<bool> stop = false;
        std::thread echoing([&] {
            while (!stop)
                if (const auto got = echo.receive(5ms)) echo.sendTo(got->from, got->payload);
        });
        const auto socket = openProbeSocket(echo.local(), true);
        ASSERT_TRUE(socket) << errnoText(socket.error());
        int refusedHere = 0;
        MtuEvents events;
        events.tried = [&](const MtuTrial& trial) { refusedHere += trial.outcome == MtuTrial::Outcome::tooLongHere; };
        const MtuSearchResult search = searchMtu(socket->get(), {echo.local(), 5}, 200ms, events);
        stop = true;
        echoing.join();
        EXPECT_EQ(search.finding.maxPayload, largest);
        EXPECT_EQ(search.finding.limitedBy, MtuLimit::interface);
        EXPECT_EQ(refusedHere, 1);
        EXPECT_EQ(search.tally.errors, 1u);
        EXPECT_EQ(search.tally.transmitted, search.tally.received);
        EXPECT_EQ(search.tally.nextSequence, search.tally.transmitted + 1);
    }
}

}  // namespace
}  // namespace ramblet::test
