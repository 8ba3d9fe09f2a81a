// SPDX-License-Identifier: MIT
// ramblet-ping against peers and conditions that misbehave: a flood of replies, an echo that cuts
// replies, an echo that goes away during a payload search, durations beyond reason, sends the
// system refuses, and a user who presses Ctrl-C twice.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

// LeakSanitizer cannot run in a process under ptrace: a build with it checks no leaks under strace.
const std::string untracedLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

// An echo on 127.0.0.1 served by a thread of the test, doing with each datagram what `answer`
// says; it stops with the test.
class TestEcho {
public:
    using Answer = std::function<void(const UdpClient&, const Received&)>;
    explicit TestEcho(Answer answer) : socket_(loopback4(0)), answer_(std::move(answer)) {
        thread_ = std::thread([this] {
            while (!stop_)
                if (auto got = socket_.receive(5ms)) answer_(socket_, *got);
        });
    }
    ~TestEcho() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return portOf(socket_.local()); }
    std::string target() const { return "127.0.0.1:" + std::to_string(port()); }
    const std::atomic<bool>& stopping() const { return stop_; }

private:
    UdpClient socket_;
    Answer answer_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

TEST(PingHostile, AReplyFloodDoesNotHoldTheRunPastItsDeadline) {
    if (shell("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    // From the first probe on, two threads send it back in batches as fast as they can, for up to
    // 20 s, while each receive of the client takes a millisecond (strace delays it): its queue is
    // never empty.
    std::mutex floodersLock;  // the echo's thread starts them, the test's joins them
    std::vector<std::thread> flooders;
    std::atomic<bool> stop = false;
    {
        TestEcho echo([&](const UdpClient& socket, const Received& got) {
            const std::lock_guard lock(floodersLock);
            if (!flooders.empty()) return;
            for (int i = 0; i < 2; ++i)
                flooders.emplace_back([&, fd = socket.fd(), got] {
                    Received copy = got;
                    std::vector<iovec> iov(32, iovec{copy.payload.data(), copy.payload.size()});
                    std::vector<mmsghdr> batch(32);
                    for (std::size_t k = 0; k < batch.size(); ++k) {
                        batch[k].msg_hdr.msg_name = copy.from.raw();
                        batch[k].msg_hdr.msg_namelen = copy.from.length;
                        batch[k].msg_hdr.msg_iov = &iov[k];
                        batch[k].msg_hdr.msg_iovlen = 1;
                    }
                    for (const auto until = Clock::now() + 20s; !stop && Clock::now() < until;)
                        ::sendmmsg(fd, batch.data(), static_cast<unsigned>(batch.size()), 0);
                });
        });
        SpawnOptions slowReceives;
        slowReceives.wrapper = {"strace", "-f", "-o", "/dev/null", "-e", "trace=recvmsg,recvmmsg", "-e",
                                "inject=recvmsg,recvmmsg:delay_exit=1000"};
        slowReceives.env = {untracedLeakCheck};
        const Result r = ping({"-q", "-w", "1s", "-i", "100ms", "-s", "1000", echo.target()}, 10s, slowReceives);
        stop = true;
        const std::lock_guard lock(floodersLock);
        for (std::thread& flooder : flooders) flooder.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_search(
            r.out, std::regex(R"(\n\d+ packets transmitted, \d+ received(, \+\d+ duplicates)?(, \+\d+ errors)?, [0-9.]+% packet loss, time \d+ms\n)")))
            << r.out;
    }
}

// An echo that returns at most 2048 bytes of each datagram, as some widely deployed ones do.
void cutAt2048(const UdpClient& socket, const Received& got) { socket.sendTo(got.from, got.payload.substr(0, 2048)); }

TEST(PingHostile, ACutReplyIsMarkedAndLimitsThePayloadSearch) {
    TestEcho echo(cutAt2048);
    const Result probes = ping({"-c", "2", "-i", "10ms", "-s", "9000", echo.target()});
    EXPECT_EQ(probes.status, 0) << probes.err;
    EXPECT_TRUE(std::regex_search(probes.out, std::regex(R"(\n2048 bytes from [^ ]+: seq=1 time=[0-9.]+ ms \(truncated: 2048 of 9000 bytes\)\n)")))
        << probes.out;
    EXPECT_NE(probes.out.find("\n2 packets transmitted, 2 received, 0% packet loss, time "), std::string::npos) << probes.out;
    EXPECT_NE(probes.out.find("\nreordered 0, corrupted 2, corrupted to no probe 0, late 0, strays 0\n"), std::string::npos)
        << probes.out;

    const Result search = ping({"-mtu", "-W", "200ms", echo.target()});
    EXPECT_EQ(search.status, 0) << search.err;
    EXPECT_NE(search.out.find("\nlargest payload: 2048 bytes (2076-byte IPv4 packets), limited by the responder\n"),
              std::string::npos)
        << search.out;
    const Result json = ping({"-mtu", "-json", "-W", "200ms", echo.target()});
    EXPECT_NE(json.out.find("\"max_payload\":2048,\"limited_by\":\"responder\"}"), std::string::npos) << json.out;
}

TEST(PingHostile, AnEchoThatGoesAwayDuringTheSearchLeavesItUnfinished) {
    struct Case {
        std::chrono::milliseconds away;  // 0: for good
        int status;
        std::string finding;
    };
    const Case cases[] = {
        {0ms, 1, "largest payload: 24 bytes (52-byte IPv4 packets), search unfinished\n"},
        {300ms, 0, "largest payload: 65507 bytes (65535-byte IPv4 packets), the most a UDP datagram carries\n"},
    };
    for (const Case& c : cases) {
        // Answers the smallest probe, then closes its port (the client hears "connection
        // refused") and, unless it stays away, opens it again after a while.
        UdpClient first(loopback4(0));
        const std::uint16_t port = portOf(first.local());
        std::atomic<bool> stop = false;
        std::thread echo([&] {
            auto got = first.receive(10s);
            if (!got) return;
            first.sendTo(got->from, got->payload);
            { const UdpClient closing = std::move(first); }
            if (c.away == 0ms) return;
            std::this_thread::sleep_for(c.away);
            UdpClient again(loopback4(port));
            while (!stop)
                if (auto more = again.receive(5ms)) again.sendTo(more->from, more->payload);
        });
        const Result r = ping({"-mtu", "-W", "100ms", "127.0.0.1:" + std::to_string(port)});
        stop = true;
        echo.join();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find("\n" + c.finding), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("bytes: connection refused\n"), std::string::npos) << r.out;
    }
}

TEST(PingHostile, DurationsBeyondThirtyDaysAreUsageErrors) {
    Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"-i", "9223372036s"}, 2}, {{"-W", "9223372036s"}, 2}, {{"-w", "9223372036s"}, 2},
        {{"-i", "721h"}, 2},        {{"-W", "2562047h"}, 2},    {{"-w", "2592001s"}, 2},
        {{"-i", "720h"}, 0},        {{"-W", "720h"}, 0},        {{"-w", "720h"}, 0},
    };
    for (const auto& [options, status] : cases) {
        std::vector<std::string> args{"-c", "1"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(target);
        const Result r = ping(args, 10s);
        EXPECT_EQ(r.status, status) << options[0] << " " << options[1] << "\n" << r.out << r.err;
        if (status == 2) {
            EXPECT_EQ(r.err, "ramblet-ping: " + options[0] + ": " + options[1] + " is above 720h\n");
        } else {
            EXPECT_NE(r.out.find("1 packets transmitted, 1 received, 0% packet loss"), std::string::npos) << r.out;
        }
    }
}

TEST(PingHostile, SendsTheSystemRefusesAreRetriedAndNotTransmitted) {
    if (shell("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    Service service = startService();
    for (const std::string error : {"EAGAIN", "ENOBUFS"}) {
        SpawnOptions options;
        options.wrapper = {"strace", "-f", "-o", "/dev/null", "-e", "trace=sendto", "-e",
                           "inject=sendto:error=" + error + ":when=3..5"};
        options.env = {untracedLeakCheck};
        const Result r =
            ping({"-c", "6", "-i", "10ms", "127.0.0.1:" + std::to_string(service.port)}, 20s, options);
        EXPECT_EQ(r.status, 0) << error << r.err;
        EXPECT_NE(r.out.find("\n6 packets transmitted, 6 received, +3 errors, 0% packet loss, time "), std::string::npos)
            << error << "\n" << r.out;
        EXPECT_EQ(r.out.find("\nreordered "), std::string::npos) << error << "\n" << r.out;  // none, nor corrupted or late
        for (int seq = 0; seq < 6; ++seq)
            EXPECT_NE(r.out.find(": seq=" + std::to_string(seq) + " time="), std::string::npos) << seq << "\n" << r.out;
    }
}

// A kernel without epoll_pwait2 (before 5.11) refuses it: the run waits another way, asks for it
// once rather than spinning on the refusal, and counts as it does elsewhere, one target or many.
TEST(PingHostile, AKernelWithoutNanosecondEpollWaitsStillServesTheRun) {
    if (shell("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    const TempDir dir("ping-epoll");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-c", "5", "-i", "20ms", target},
                                                 std::vector<std::string>{"-c", "5", "-i", "20ms", "--flows", "2", target}}) {
        const std::string trace = dir.path() + "/trace";
        SpawnOptions options;
        options.wrapper = {"strace", "-f", "-o", trace, "-e", "trace=epoll_pwait2", "-e", "inject=epoll_pwait2:error=ENOSYS"};
        options.env = {untracedLeakCheck};
        const Result r = ping(args, 20s, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("5 packets transmitted, 5 received, 0% packet loss"), std::string::npos) << r.out;
        std::ifstream traced(trace);
        int asked = 0;
        for (std::string line; std::getline(traced, line);) asked += line.find("epoll_pwait2(") != std::string::npos;
        EXPECT_EQ(asked, 1) << "asked more than once";
    }
}

TEST(PingHostile, ANetworkErrorIsChargedToTheProbeItQuotes) {
    // The echo answers every probe; after the third it reports the first one's port unreachable,
    // after the fourth an error that quotes only 8 bytes of the second: too few to name it.
    std::vector<std::string> payloads;
    std::atomic<bool> refused = false;
    TestEcho echo([&](const UdpClient& socket, const Received& got) {
        payloads.push_back(got.payload);
        socket.sendTo(got.from, got.payload);
        const Endpoint self = socket.local();
        if (payloads.size() == 3) refused = sendIcmpError(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, got.from, self, payloads[0]);
        if (payloads.size() == 4) sendIcmpError(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, got.from, self, payloads[1].substr(0, 8));
    });
    const Result r = ping({"-c", "5", "-i", "50ms", "-W", "500ms", echo.target()});
    if (!refused) GTEST_SKIP() << "no raw socket to send an ICMP error with (needs root)";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nFrom 127.0.0.1 seq=0: Destination Port Unreachable\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nFrom 127.0.0.1: Destination Port Unreachable\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" seq=2: Destination Port Unreachable"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n5 packets transmitted, 5 received, +2 errors, 0% packet loss, time "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\nreordered "), std::string::npos) << r.out;  // none, nor corrupted or late
}

TEST(PingHostile, ASecondInterruptEndsAtOnceWithoutSummary) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer holds a signal back until a blocked write returns";
#endif
    Service service = startService();
    // Its standard output is never read: the client ends up blocked writing reply lines.
    Process pinger({pingPath(), "-i", "0", "127.0.0.1:" + std::to_string(service.port)});
    const std::string wchan = "/proc/" + std::to_string(pinger.pid()) + "/wchan";
    bool blocked = false;
    for (const auto until = Clock::now() + 10s; !blocked && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        std::string where;
        std::ifstream(wchan) >> where;
        blocked = where.find("pipe_write") != std::string::npos;  // pipe_write, anon_pipe_write
    }
    if (!blocked) GTEST_SKIP() << "cannot see where the client waits (" << wchan << ")";
    pinger.signal(SIGINT);
    std::this_thread::sleep_for(50ms);
    pinger.signal(SIGINT);
    const auto status = pinger.waitExit(5s);
    ASSERT_TRUE(status.has_value()) << "still running after the second Ctrl-C";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 130);
    EXPECT_EQ(pinger.stdoutText().find("statistics"), std::string::npos);
}

}  // namespace
}  // namespace ramblet::test
