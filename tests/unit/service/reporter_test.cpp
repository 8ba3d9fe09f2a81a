// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>

#include "debugserver.hpp"
#include "fresh_stats.hpp"
#include "harness.hpp"
#include "log.hpp"
#include "reporter.hpp"
#include "ticker.hpp"
#include "udpsizes.hpp"
#include "udpsocket.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

// Sends this process's standard error into a pipe for the length of a test.
class CapturedStderr {
public:
    CapturedStderr() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
        read_ = UniqueFd(fds[0]);
        saved_ = UniqueFd(::dup(STDERR_FILENO));
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
    }
    ~CapturedStderr() { ::dup2(saved_.get(), STDERR_FILENO); }
    std::string text() {
        std::string out;
        char chunk[4096];
        for (ssize_t n; (n = ::read(read_.get(), chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
        return out;
    }

private:
    UniqueFd read_, saved_;
};

class DebugMode {
public:
    explicit DebugMode(bool on) : saved_(debugMode) { debugMode = on; }
    ~DebugMode() { debugMode = saved_; }

private:
    bool saved_;
};

TEST(Ticker, NextTickStaysOnTheGridAndSkipsMissedTicks) {
    const SteadyClock::time_point start{};
    const auto period = std::chrono::seconds(60);
    EXPECT_EQ(nextTickAfter(start, period, start + 1s), start + 60s);
    EXPECT_EQ(nextTickAfter(start, period, start + 60s), start + 120s);
    EXPECT_EQ(nextTickAfter(start, period, start + 61s), start + 120s);
    EXPECT_EQ(nextTickAfter(start, period, start + 150s), start + 180s);  // 120 s was missed: dropped
}

TEST(Ticker, ALateTickIsDroppedNotMadeUpInABurst) {
    const auto period = 100ms;
    std::vector<SteadyClock::time_point> starts, ends;
    const auto begin = SteadyClock::now();
    tickEvery(
        period,
        [&] {
            starts.push_back(SteadyClock::now());
            if (starts.size() == 1) std::this_thread::sleep_for(period * 5 / 2);
            ends.push_back(SteadyClock::now());
        },
        3);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[0] - begin, period);
    // The ticks due while the first one was busy are gone: the next comes at the first grid point
    // after it finished, not at once, and the one after a whole period later.
    const auto gridAfterBusy = begin + ((ends[0] - begin) / period + 1) * period;
    EXPECT_GE(starts[1], gridAfterBusy - 2ms);
    EXPECT_GE(starts[2] - starts[1], period * 8 / 10);
}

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
        const auto buffer = std::make_unique<std::byte[]>(maxDatagramSize);
        // A lost datagram ends the loop at once instead of leaving it waiting for ever.
        for (; served < datagrams && test::readable(echo.fd, 2s); ++served) serveNext(echo, {buffer.get(), maxDatagramSize});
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
