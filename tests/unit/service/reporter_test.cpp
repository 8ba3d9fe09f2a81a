// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "batchserver.hpp"
#include "captured_stderr.hpp"
#include "debuglines.hpp"
#include "fresh_stats.hpp"
#include "harness.hpp"
#include "log.hpp"
#include "reporter.hpp"
#include "udpsocket.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;
using test::CapturedStderr;
using test::DebugMode;

TEST(Summary, ReportsTotalsAndTheZeroTimeBeforeAnyDatagram) {
    const DebugMode debug(true);
    test::resetStats();
    CapturedStderr captured;
    logStatsSummary();
    statsData.packetsReceived = 3;
    statsData.bytesReceived = 1400;
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    statsData.lastReceived = 1'767'225'599'500'000'000;
    logStatsSummary();
    ::unsetenv("TZ");
    ::tzset();
    const std::regex expected(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[DEBUG\] Statistics summary - Total packets: 0, Total bytes: 0, Last activity: 0001-01-01T00:00:00Z
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[DEBUG\] Statistics summary - Total packets: 3, Total bytes: 1400, Last activity: 2026-01-01T05:29:59\+05:30
)");
    EXPECT_TRUE(std::regex_match(captured.text(), expected));
    test::resetStats();
}

TEST(Summary, WritesNothingWithoutDebugMode) {
    const DebugMode debug(false);
    CapturedStderr captured;
    logStatsSummary();
    debugLog("never %d", 1);
    infoLog("always %s", "here");
    EXPECT_TRUE(std::regex_match(captured.text(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] always here
)")));
}

// The echo loop writes the figures while the reporter reads them (run under ThreadSanitizer too).
TEST(Summary, ReadsFiguresWhileTheEchoLoopWritesThem) {
    const DebugMode debug(true);
    CapturedStderr captured;  // non-blocking: once it is full, lines are dropped, as a stalled log would
    test::resetStats();
    auto socket = listenUDP(0);
    ASSERT_TRUE(socket.has_value());
    const EchoSocket echo = echoSocketFor(socket->get());
    constexpr int datagrams = 200;

    std::atomic<int> served{0};
    std::thread loop([&] {
        const auto batch = makeBatch(1);  // as debug mode serves: one datagram at a time
        // A lost datagram ends the loop at once instead of leaving it waiting for ever.
        for (; served < datagrams && test::readable(echo.fd, 2s); ++served) serveBatch(echo, *batch, debugLines);
    });
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        while (!done) logStatsSummary();
    });
    test::UdpClient client(AF_INET);
    for (int i = 0; i < datagrams; ++i) {
        client.sendTo(test::loopback4(echo.port), std::string(static_cast<std::size_t>(i % 7), 'x'));
        if (i % 50 == 49) std::this_thread::sleep_for(5ms);  // keep the socket's queue short
    }
    loop.join();
    done = true;
    reporter.join();
    std::int64_t bytes = 0;
    for (int i = 0; i < datagrams; ++i) bytes += i % 7;
    ASSERT_EQ(served.load(), datagrams) << "datagrams were lost on loopback";
    EXPECT_EQ(statsData.packetsReceived.load(), datagrams);
    EXPECT_EQ(statsData.bytesReceived.load(), bytes);
    EXPECT_NE(statsData.lastReceived.load(), stats::never);
    test::resetStats();
}

}  // namespace
}  // namespace ramblet
