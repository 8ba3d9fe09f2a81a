// SPDX-License-Identifier: MIT
// ramblet-ping's loop as ping users drive it: wall-clock stamps (-D), probes whose wait runs out
// (-O), flood (-f), preload (-l) and the running figures on SIGQUIT.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

// What a summary says was transmitted and received, in the words of either form of its first
// line; -1 when there is no such line.
std::pair<std::int64_t, std::int64_t> transmittedAndReceived(const std::string& out) {
    std::smatch match;
    if (!std::regex_search(out, match, std::regex(R"((\d+) (?:probes?|packets?) transmitted, (\d+) received)")))
        return {-1, -1};
    return {std::stoll(match[1]), std::stoll(match[2])};
}

// The probe lines: what comes after the PING line and before the blank line of the summary.
std::vector<std::string> probeLines(const std::string& out) {
    const std::size_t from = out.find('\n');
    const std::size_t to = out.find("\n\n---");
    std::vector<std::string> lines;
    if (from == std::string::npos || to == std::string::npos || to <= from) return lines;
    std::string body = out.substr(from + 1, to - from);
    for (std::size_t at = 0, end; (end = body.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(body.substr(at, end - at));
    return lines;
}

// An echo on 127.0.0.1, served by a thread of the test, that answers the first datagram, the
// third and so on, and drops every other one.
class EveryOtherEcho {
public:
    EveryOtherEcho() {
        thread_ = std::thread([this] {
            for (std::uint64_t arrived = 0; !stop_;)
                if (auto got = socket_.receive(5ms))
                    if (arrived++ % 2 == 0) socket_.sendTo(got->from, got->payload);
        });
    }
    ~EveryOtherEcho() {
        stop_ = true;
        thread_.join();
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(portOf(socket_.local())); }

private:
    UdpClient socket_{loopback4(0)};
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

TEST(PingLoop, TimestampsStartEveryProbeLineWithTheWallClockNow) {
    Service service = startService();
    struct Case {
        std::string target;
        std::string line;  // what follows the stamp
    };
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(service.port), R"(64 bytes from 127\.0\.0\.1:\d+: seq=\d time=\d+\.\d{3} ms)"},
        // Nobody listens: the port's errors are stamped too, and -O's lines.
        {"127.0.0.1:" + std::to_string(freePort()),
         R"(From 127\.0\.0\.1 seq=\d: Destination Port Unreachable|no answer yet for seq=\d)"},
    };
    for (const Case& c : cases) {
        const auto before = static_cast<std::int64_t>(std::time(nullptr));
        const Result r = ping({"-D", "-O", "-c", "3", "-i", "10ms", "-W", "100ms", c.target});
        const auto after = static_cast<std::int64_t>(std::time(nullptr));
        const std::vector<std::string> lines = probeLines(r.out);
        EXPECT_GE(lines.size(), 3u) << r.out;
        for (const std::string& line : lines) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(\[(\d+)\.\d{6}\] ()" + c.line + ")")))
                << c.target << "\n" << line;
            const std::int64_t seconds = std::stoll(match[1]);
            EXPECT_GE(seconds, before - 60) << line;
            EXPECT_LE(seconds, after + 60) << line;
        }
    }
}

TEST(PingLoop, EachProbeLeftUnansweredIsToldExactlyOnce) {
    EveryOtherEcho echo;
    const Result r = ping({"-O", "-c", "7", "-i", "20ms", "-W", "100ms", echo.target()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> told;
    for (const std::string& line : probeLines(r.out))
        if (line.starts_with("no answer yet")) told.push_back(line);
    EXPECT_EQ(told, (std::vector<std::string>{"no answer yet for seq=1", "no answer yet for seq=3",
                                              "no answer yet for seq=5"}))
        << r.out;
    EXPECT_EQ(transmittedAndReceived(r.out), std::make_pair(std::int64_t{7}, std::int64_t{4})) << r.out;

    // Without -O nothing is said of them.
    const Result plain = ping({"-c", "3", "-i", "20ms", "-W", "100ms", echo.target()});
    EXPECT_EQ(plain.out.find("no answer yet"), std::string::npos) << plain.out;
}

TEST(PingLoop, AFloodPrintsADotPerProbeAndABackspacePerReply) {
    Service service = startService();
    const Result r = ping({"-f", "-c", "200", "127.0.0.1:" + std::to_string(service.port)}, 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t from = r.out.find('\n'), to = r.out.find("\n--- ");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && to > from) << r.out;
    const std::string marks = r.out.substr(from + 1, to - from - 1);
    EXPECT_EQ(marks.find_first_not_of(".\b"), std::string::npos) << marks;
    EXPECT_EQ(std::count(marks.begin(), marks.end(), '.'), 200);
    const auto [transmitted, received] = transmittedAndReceived(r.out);
    EXPECT_EQ(transmitted, 200) << r.out;
    EXPECT_EQ(std::count(marks.begin(), marks.end(), '\b'), received) << r.out;
    EXPECT_GT(received, 0) << r.out;
}

TEST(PingLoop, AFloodSendsTheNextProbeAsTheReplyComesIn) {
    // Paced at its 10 ms fallback alone, at most 1901 probes go within 19 s; on replies all 2000
    // go, unless a round trip on loopback takes near 10 ms on average.
    Service service = startService();
    const Result r = ping({"-f", "-q", "-c", "2000", "-w", "19s", "127.0.0.1:" + std::to_string(service.port)}, 40s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(transmittedAndReceived(r.out).first, 2000) << r.out;
}

TEST(PingLoop, AFloodToASilentPeerGoesEveryTenMilliseconds) {
    const UdpClient silent(loopback4(0));  // bound, never read: no reply, no error
    const Result r = ping({"-f", "-q", "-w", "1s", "127.0.0.1:" + std::to_string(portOf(silent.local()))}, 20s);
    EXPECT_EQ(r.status, 1) << r.err;
    // No faster than one per 10 ms; a slow machine sends fewer, but far more than -i's default.
    const std::int64_t transmitted = transmittedAndReceived(r.out).first;
    EXPECT_LE(transmitted, 101) << r.out;
    EXPECT_GE(transmitted, 10) << r.out;
}

TEST(PingLoop, APreloadSendsAllItsProbesAtOnce) {
    Service service = startService();
    // At a 10 s interval the five probes would take 40 s; preloaded they finish well inside the
    // harness's limit.
    const Result r = ping({"-l", "5", "-c", "5", "-i", "10s", "127.0.0.1:" + std::to_string(service.port)}, 8s);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(transmittedAndReceived(r.out), std::make_pair(std::int64_t{5}, std::int64_t{5})) << r.out;
}

TEST(PingLoop, SigquitPrintsTheRunningFiguresAndTheRunGoesOn) {
    Service service = startService();
    Process pinger({pingPath(), "-c", "6", "-i", "100ms", "127.0.0.1:" + std::to_string(service.port)});
    std::string out;
    for (const auto until = Clock::now() + 10s; Clock::now() < until && out.find("seq=1 ") == std::string::npos;) {
        std::this_thread::sleep_for(10ms);
        out += pinger.stdoutText();
    }
    ASSERT_NE(out.find("seq=1 "), std::string::npos) << out;
    pinger.signal(SIGQUIT);
    const auto line = pinger.nextLine(5s);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(std::regex_match(*line, std::regex(R"([2-6]/[2-6] packets, 0% loss, min/avg/max = (\d+\.\d{3}/){2}\d+\.\d{3} ms)")))
        << *line;
    const auto status = pinger.waitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    out += pinger.stdoutText();
    EXPECT_NE(out.find(": seq=5 "), std::string::npos) << out;
    EXPECT_EQ(transmittedAndReceived(out), std::make_pair(std::int64_t{6}, std::int64_t{6})) << out;
    EXPECT_TRUE(pinger.drainLines(100ms).empty());  // one line for one request
}

}  // namespace
}  // namespace ramblet::test
