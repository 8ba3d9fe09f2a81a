/*
 * Checks that the service keeps serving when its I/O fails: a reply send rejected by an nftables
 * output rule, a receive failure injected under strace, and a stderr that is closed or whose
 * reader has gone. Each test spawns the binary through the harness and provokes the fault. Where a
 * log line is expected, it is matched against a timestamped pattern. Every test then shows the
 * loop still runs by getting a later datagram echoed.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "harness.hpp"

namespace ramblet::test {
namespace {

// Regex for the "YYYY/MM/DD HH:MM:SS " prefix of every log line; the patterns below start with it
// so regex_match can cover the whole line.
const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// One round trip. Returns false when no reply arrives within receive's default timeout or when the
// payload differs. It records no gtest failure and does not check the reply's source, so each
// caller chooses EXPECT or ASSERT.
bool echoes(const UdpClient& client, const Endpoint& to, const std::string& payload) {
    client.sendTo(to, payload);
    const auto reply = client.receive();
    return reply && reply->payload == payload;
}

TEST(Faults, AFailedSendIsLoggedInDebugModeAndTheNextDatagramIsServed) {
    if (shell("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft (nftables) is not installed";
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no privilege to create a network namespace";
    // Both clients are bound at construction, so the blocked one's ephemeral port is known before
    // the rule that names it is installed.
    UdpClient blocked(AF_INET), open(AF_INET);
    const std::string blockedPort = std::to_string(portOf(blocked.local()));
    // Replies to one client are dropped on the way out, which makes the service's send fail.
    ASSERT_EQ(shell("nft add table inet t && nft add chain inet t out '{ type filter hook output priority 0; }' && "
                    "nft add rule inet t out udp dport " + blockedPort + " drop"),
              0);
    // Started after the rule exists, so the very first reply to the blocked client is already
    // dropped.
    Service service = startService({"-debug"});
    ASSERT_TRUE(service.process->waitForLine("Debug logging enabled"));
    const std::string p = std::to_string(service.port);

    // "dropped" is 7 bytes, the count the received line is checked for below; no reply within 200
    // ms shows the rule took effect.
    blocked.sendTo(loopback4(service.port), "dropped");
    EXPECT_FALSE(blocked.receive(200ms));
    // The open client's echo shows the failed send did not end the loop.
    EXPECT_TRUE(echoes(open, loopback4(service.port), "served"));

    // The two lines after "Debug logging enabled" are expected in this order: the receipt from the
    // blocked client, then its send failure. The open client's lines come after them.
    const auto received = service.process->nextLine();
    const auto failed = service.process->nextLine();
    ASSERT_TRUE(received && failed);
    EXPECT_NE(received->find("[DEBUG] Received from 127.0.0.1 (source port: " + blockedPort + ") - 7 bytes"), std::string::npos);
    // A packet dropped on the local output hook makes sendto fail with EPERM, printed as
    // "operation not permitted". The pattern also pins the "[::]:" wildcard local side and the
    // blocked port.
    EXPECT_TRUE(std::regex_match(*failed, std::regex(stamp + "\\[DEBUG\\] Failed to send response to 127\\.0\\.0\\.1: write udp "
                                                     "\\[::\\]:" + p + "->127\\.0\\.0\\.1:" + blockedPort +
                                                     ": sendto: operation not permitted")))
        << *failed;
    // waitForLine skips lines until this one, the open client's reply being logged after the
    // failure.
    EXPECT_TRUE(service.process->waitForLine("Response sent to 127.0.0.1"));
}

TEST(Faults, AFailedReceiveIsLoggedAtInfoLevelAndTheLoopGoesOn) {
    if (shell("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    SpawnOptions options;
    // -f follows the service's threads and children, and -qq with -o /dev/null keeps strace's own
    // output out of the captured stderr. The inject clause fails the first call of each listed
    // receive syscall with ENOMEM, so the test does not depend on which of the three the service
    // uses.
    options.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=recvmsg,recvmmsg,recvfrom",
                       "-e", "inject=recvmsg,recvmmsg,recvfrom:error=ENOMEM:when=1"};
    Service service = startService({}, options);
    // No -debug here; the pattern below expects the failure at INFO level.
    const auto failure = service.process->waitForLine("Error reading from UDP");
    ASSERT_TRUE(failure);
    const std::string p = std::to_string(service.port);
    EXPECT_TRUE(std::regex_match(*failure, std::regex(stamp + "\\[INFO\\] Error reading from UDP: read udp \\[::\\]:" + p +
                                                      ": recvfrom: cannot allocate memory")))
        << *failure;
    UdpClient client(AF_INET);
    // A fresh client after the failure, so the receive loop must have gone on past the error.
    EXPECT_TRUE(echoes(client, loopback4(service.port), "after the failure"));
}

TEST(Faults, ClosedStderrDoesNotStopTheService) {
    SpawnOptions options;
    // The child gets no fd 2 at all, yet debug mode logs every datagram.
    options.stderrMode = Stderr::closed;
    Service service = startService({"-debug"}, options);
    UdpClient client(AF_INET6);
    // 50 round trips, each one logging while stderr is closed; ASSERT stops at the first missing
    // echo.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(echoes(client, loopback6(service.port), "n" + std::to_string(i)));
    EXPECT_TRUE(service.process->alive());
    // Empty stdout shows the log output was not moved to stdout when stderr was unusable.
    EXPECT_EQ(service.process->stdoutText(), "");
}

TEST(Faults, AStderrReaderThatWentAwayDoesNotStopTheService) {
    SpawnOptions options;
    // The harness closes the pipe's read end right after spawning, so every write to stderr fails
    // with a broken pipe.
    options.stderrMode = Stderr::brokenPipe;
    Service service = startService({"-debug"}, options);
    UdpClient client(AF_INET);
    // The failing index is printed to show how far the service got.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(echoes(client, loopback4(service.port), std::string(100, 'p'))) << i;
    EXPECT_TRUE(service.process->alive());
}

}  // namespace
}  // namespace ramblet::test
