// SPDX-License-Identifier: MIT
// ramblet-ping over many targets: the cap on target flows holds for the whole run, however its
// targets are given, and refuses before a probe leaves; and the rate holds over every second, as
// a peer that reads each probe's own send time sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "harness.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

// A list file of `count` addresses of 127.2.0.0/16 and up, one a line, removed at the end.
struct TargetFile {
    std::string path;
    explicit TargetFile(std::size_t count) : path(testing::TempDir() + "fleet_scale_" + std::to_string(count) + ".txt") {
        std::ofstream file(path);
        for (std::size_t i = 0; i < count; ++i) file << "127." << 2 + i / 65536 << "." << i / 256 % 256 << "." << i % 256 << ":9\n";
    }
    ~TargetFile() { std::remove(path.c_str()); }
};

// The cap counts targets times flows over the whole run: each list alone within it, together
// past it, is refused with one line and status 2 before anything is sent or allocated.
TEST(FleetScale, TheCapOnTargetFlowsHoldsForTheWholeRunAndRefusesBeforeAnyProbe) {
    // In a network of its own, the count of datagrams sent is this test's alone.
    const bool countable = enterPrivateNetwork();
    const TargetFile forty(40'000);
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string figures;  // what the one line says of the run asked for
    };
    const Case cases[] = {
        {"two /16s", {"-g", "127.0.0.0/16", "-g", "127.1.0.0/16"}, "131068, more than"},
        {"a /17 over 3 flows", {"-g", "127.0.0.0/17", "--flows", "3"}, "32766 over 3 flows each (98298 target flows)"},
        {"a /16 with --fresh", {"-g", "127.0.0.0/16", "--fresh"}, "65534 over 2 flows each (131068 target flows)"},
        {"a file and a /17", {"--file", forty.path, "-g", "127.0.0.0/17"}, "72766, more than"},
        {"names, a file and an IPv6 /112", {"127.0.0.1:9", "localhost:9", "--file", forty.path, "-g", "[fd00::/112]:9"}, "105538, more than"},
        {"a file over 2 flows", {"--file", forty.path, "--flows", "2"}, "40000 over 2 flows each (80000 target flows)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-c", "1", "-W", "50ms"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        for (const std::string format : {"text", "json", "json-lines", "prometheus"}) {
            std::vector<std::string> asked = args;
            asked.insert(asked.end(), {"--format", format});
            const std::int64_t before = countable ? udpDatagramsSent() : 0;
            const Result r = ping(asked, 20s);
            EXPECT_EQ(r.status, 2) << c.what << " " << format << "\n" << r.err;
            EXPECT_EQ(r.out, "") << c.what << " " << format;
            EXPECT_EQ(occurrences(r.err, "\n"), 1u) << c.what << " " << format << "\n" << r.err;
            EXPECT_NE(r.err.find("ramblet-ping: too many targets: " + c.figures), std::string::npos)
                << c.what << " " << format << "\n" << r.err;
            EXPECT_NE(r.err.find("the 65536 target flows a run probes"), std::string::npos) << r.err;
            if (countable) {
                EXPECT_EQ(udpDatagramsSent() - before, 0) << c.what << " " << format;
            }
        }
    }
}

// Each probe carries its own send time: a peer that reads them all sees every probe and never
// more than the rate in any one second, though the client is stopped for 0.6 s midway (SIGSTOP),
// so that 120 probes fall due while it cannot send: they are not sent in one burst when it goes
// on. The bound is a count, not a timing: a send time is read a little after the schedule lets its
// burst go, so a window of send times may hold one burst more (2 at 200/s) than the rate, and a
// burst span (5 ms) two bursts; how loaded the machine is makes sends later, never closer.
TEST(FleetScale, TheRateHoldsOverEverySecondOfSendTimesAsThePeerSeesThem) {
    constexpr int rate = 200, targets = 8, count = 75;  // 600 probes at 200/s: 3 s
    constexpr int burst = 2;                            // a hundredth of the rate
    std::vector<UdpClient> peers;
    peers.reserve(targets);
    std::vector<std::string> args = {pingPath(), "-q", "-i", "10ms", "-W", "100ms", "-c", std::to_string(count),
                                     "--rate", std::to_string(rate)};
    for (int i = 0; i < targets; ++i) {
        peers.emplace_back(loopback4(0));  // bound and silent: each probe stays queued for the test to read
        args.push_back(endpointText(peers.back().local()));
    }
    Process client(args);
    std::this_thread::sleep_for(1s);
    client.signal(SIGSTOP);
    std::this_thread::sleep_for(600ms);
    client.signal(SIGCONT);
    const std::optional<int> status = client.waitExit(30s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << "the run ends";
    EXPECT_EQ(WEXITSTATUS(*status), 1);  // nothing answered
    std::vector<std::int64_t> sent;
    for (const UdpClient& peer : peers)
        for (int i = 0; i < count + 10; ++i) {
            const auto got = peer.receive(100ms);
            if (!got) break;
            ASSERT_GE(got->payload.size(), 24u);
            std::int64_t stamp = 0;  // little-endian at bytes 16 to 23
            for (int b = 7; b >= 0; --b) stamp = stamp << 8 | static_cast<unsigned char>(got->payload[16 + b]);
            sent.push_back(stamp);
        }
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(targets * count)) << "every probe reached its peer";
    std::sort(sent.begin(), sent.end());
    const auto mostWithin = [&sent](std::int64_t span) {
        std::size_t most = 0, first = 0;
        for (std::size_t last = 0; last < sent.size(); ++last) {
            while (sent[last] - sent[first] >= span) ++first;
            most = std::max(most, last - first + 1);
        }
        return most;
    };
    EXPECT_LE(mostWithin(1'000'000'000), static_cast<std::size_t>(rate + burst));
    EXPECT_LE(mostWithin(5'000'000), static_cast<std::size_t>(2 * burst));
    // And the rate is kept, not undercut: 600 probes in well under 5 s of send times, the stop
    // included.
    EXPECT_LT(sent.back() - sent.front(), 5'000'000'000);
}

}  // namespace
}  // namespace ramblet::test
