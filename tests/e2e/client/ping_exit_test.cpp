// SPDX-License-Identifier: MIT
// ramblet-ping's exit statuses and its output as scripts meet them: a status that says what
// happened, and figures that either reach their reader or end the run.
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

// Runs ramblet-ping with `args` under bash, its stdout redirected as `redirect` says; the
// script prints ramblet-ping's own status (from PIPESTATUS when piped).
Result pingScript(const std::string& args, const std::string& tail) {
    return runToExit({"bash", "-c", "\"$0\" " + args + " " + tail, pingPath()}, {}, 20s);
}

TEST(PingOutput, AnOutputThatCannotBeWrittenEndsTheRunWithStatusTwo) {
    // In a network of its own, the count of datagrams sent is this test's alone.
    const bool countable = enterPrivateNetwork();
    Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    const std::pair<std::string, std::string> cases[] = {
        // Without -c the failed write is the only way the run can end.
        {"-i 10ms " + target + " >/dev/full", "no space left on device"},
        {"-json -c 2 -i 10ms " + target + " >/dev/full", "no space left on device"},
        {"-i 10ms " + target + " >&-", "bad file descriptor"},
        {"-i 10ms " + target + " >&- 2>&-", ""},
    };
    for (const auto& [command, reason] : cases) {
        const std::int64_t before = udpDatagramsSent();
        const Result r = pingScript(command, "");
        EXPECT_EQ(r.status, 2) << command << "\n" << r.err;
        EXPECT_EQ(r.err, reason.empty() ? "" : "ramblet-ping: cannot write to standard output: " + reason + "\n") << command;
        // Nothing meant for a terminal went to the target instead.
        if (countable && command.find("json") == std::string::npos) {
            EXPECT_EQ(udpDatagramsSent() - before, 0) << command;
        }
    }
    // A reader that goes away ends it by SIGPIPE, as it ends ping.
    const Result piped = pingScript("-i 10ms " + target, "| head -c 0; echo ${PIPESTATUS[0]} >&2");
    EXPECT_EQ(piped.err, "141\n");
}

TEST(PingOutput, JitterNeedsTwoRoundTripsInTextAndJson) {
    Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    const Result text = ping({"-c", "1", target});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(\nrtt min/avg/max/mdev = (\d+\.\d{3}/){3}\d+\.\d{3} ms\n)")))
        << text.out;
    EXPECT_EQ(text.out.find("jitter"), std::string::npos) << text.out;
    const Result json = ping({"-json", "-c", "1", target});
    EXPECT_NE(json.out.find("\"jitter_ms\":null"), std::string::npos) << json.out;
    const Result two = ping({"-c", "2", "-i", "10ms", target});
    EXPECT_TRUE(std::regex_search(two.out, std::regex(R"(\njitter \d+\.\d{3} ms\n)"))) << two.out;
}

TEST(PingExit, StatusesAsPings) {
    Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    // Everything answered.
    EXPECT_EQ(ping({"-q", "-c", "2", "-i", "10ms", "-w", "5s", target}).status, 0);
    // A count that cannot come back by the deadline: at most 3 of 5 probes fit in it.
    const Result missed = ping({"-q", "-c", "5", "-i", "200ms", "-w", "500ms", target});
    EXPECT_EQ(missed.status, 1) << missed.out;
    EXPECT_NE(missed.out.find(" 3 received"), std::string::npos) << missed.out;
    // The same without a deadline is answered.
    EXPECT_EQ(ping({"-q", "-c", "3", "-i", "10ms", target}).status, 0);
    // Nothing answers a closed port.
    const Result silent = ping({"-q", "-c", "2", "-i", "10ms", "-W", "100ms", "127.0.0.1:" + std::to_string(freePort())});
    EXPECT_EQ(silent.status, 1) << silent.out;
}

TEST(PingExit, ANameThatDoesNotResolveIsStatusTwo) {
    // With no network but loopback, the resolver fails at once rather than after its timeouts.
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
    const Result r = ping({"-c", "1", "no-such-host.invalid"}, 60s);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("ramblet-ping: cannot resolve no-such-host.invalid: ")) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace ramblet::test
