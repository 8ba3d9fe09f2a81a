// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include "harness.hpp"

namespace ramblet::test {
namespace {

// Sends one payload and waits for one reply with receive()'s default wait. It returns true only if
// a reply arrives and its bytes equal the payload; a missing or different reply gives false.
bool echoes(const UdpClient& client, const Endpoint& to, const std::string& payload) {
    client.sendTo(to, payload);
    const auto reply = client.receive();
    return reply && reply->payload == payload;
}

// Skips without nft or without a private network namespace. The output-hook rule drops UDP bound
// for the blocked client's port, so the service's sendto to that client fails with EPERM, while
// the open client is unaffected.
TEST(Faults, AFailedSendIsLoggedInDebugModeAndTheNextDatagramIsServed) {
    if (shell("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft (nftables) is not installed";
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no privilege to create a network namespace";
    UdpClient blocked(AF_INET), open(AF_INET);
    const std::string blockedPort = std::to_string(portOf(blocked.local()));
    // Replies to one client are dropped on the way out, which makes the service's send fail.
    ASSERT_EQ(shell("nft add table inet t && nft add chain inet t out '{ type filter hook output priority 0; }' && "
                    "nft add rule inet t out udp dport " + blockedPort + " drop"),
              0);
    Service service = startService({"-debug"});
    ASSERT_TRUE(service.process->waitForLine("Debug logging enabled"));
    const std::string p = std::to_string(service.port);

    blocked.sendTo(loopback4(service.port), "dropped");
    // The blocked client gets nothing within 200 ms. The open client's echo then shows the loop
    // went on to the next datagram.
    EXPECT_FALSE(blocked.receive(200ms));
    EXPECT_TRUE(echoes(open, loopback4(service.port), "served"));

    const auto received = service.process->nextLine();
    const auto failed = service.process->nextLine();
    ASSERT_TRUE(received && failed);
    // "dropped" is 7 bytes, hence "7 bytes". The failure line names the service's socket, bound to
    // [::], as the local end.
    EXPECT_NE(received->find("[DEBUG] Received from 127.0.0.1 (source port: " + blockedPort + ") - 7 bytes"), std::string::npos);
    EXPECT_TRUE(std::regex_match(*failed, std::regex(stamp + "\\[DEBUG\\] Failed to send response to 127\\.0\\.0\\.1: write udp "
                                                     "\\[::\\]:" + p + "->127\\.0\\.0\\.1:" + blockedPort +
                                                     ": sendto: operation not permitted")))
        << *failed;
    EXPECT_TRUE(service.process->waitForLine("Response sent to 127.0.0.1"));
}

// strace follows every thread (-f) and makes the first call (when=1) of any of the three receive
// syscalls fail with ENOMEM. Its trace output goes to /dev/null, so stderr carries only the
// service's lines. The failure is logged at INFO even without -debug.
TEST(Faults, AFailedReceiveIsLoggedAtInfoLevelAndTheLoopGoesOn) {
    if (shell("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    SpawnOptions options;
    options.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=recvmsg,recvmmsg,recvfrom",
                       "-e", "inject=recvmsg,recvmmsg,recvfrom:error=ENOMEM:when=1"};
    Service service = startService({}, options);
    const auto failure = service.process->waitForLine("Error reading from UDP");
    ASSERT_TRUE(failure);
    const std::string p = std::to_string(service.port);
    EXPECT_TRUE(std::regex_match(*failure, std::regex(stamp + "\\[INFO\\] Error reading from UDP: read udp \\[::\\]:" + p +
                                                      ": recvfrom: cannot allocate memory")))
        << *failure;
    UdpClient client(AF_INET);
    // A later datagram is still echoed, which shows the read loop survived the failure.
    EXPECT_TRUE(echoes(client, loopback4(service.port), "after the failure"));
}

// With stderr closed, every debug line written for the 50 datagrams fails to be written. The
// service must go on echoing and stay alive, and nothing may spill onto stdout.
TEST(Faults, ClosedStderrDoesNotStopTheService) {
    SpawnOptions options;
    options.stderrMode = Stderr::closed;
    Service service = startService({"-debug"}, options);
    UdpClient client(AF_INET6);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(echoes(client, loopback6(service.port), "n" + std::to_string(i)));
    EXPECT_TRUE(service.process->alive());
    EXPECT_EQ(service.process->stdoutText(), "");
}

// Here stderr's reader has gone away; 200 debug-mode echoes each make the service write lines that
// nobody reads, and it must survive all of them.
TEST(Faults, AStderrReaderThatWentAwayDoesNotStopTheService) {
    SpawnOptions options;
    options.stderrMode = Stderr::brokenPipe;
    Service service = startService({"-debug"}, options);
    UdpClient client(AF_INET);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(echoes(client, loopback4(service.port), std::string(100, 'p'))) << i;
    EXPECT_TRUE(service.process->alive());
}


namespace flood {

// Payload bytes depend on the sender and the sequence number, so any reply can be checked.
std::string payloadFor(std::uint32_t sender, std::uint64_t seq, std::size_t size) {
    std::string p(size, '\0');
    // Byte i is (seq*131 + sender*7 + i*13) mod 256. For example, sender 1 and seq 0 give bytes 7,
    // 20, 33 and so on.
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<char>((seq * 131 + sender * 7 + i * 13) & 0xff);
    return p;
}

// Scans /proc/<pid>/status for the VmRSS line, whose figure is in kB. stoll skips the leading
// spaces and stops at " kB". Returns -1 if the file or the line is missing, for example once the
// process is gone.
std::int64_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

struct Tally {
    // wrong counts replies that match no expected payload, or that come from an endpoint other
    // than the one sent to.
    std::uint64_t sent = 0, replies = 0, wrong = 0;
};

// Keeps `window` datagrams in flight until the deadline; replies must come back in order, each
// equal to what was sent, from the address it went to.
Tally runSender(std::uint32_t id, int family, std::uint16_t port, Clock::time_point deadline, std::uint64_t limit) {
    UdpClient client(family);
    const Endpoint to = family == AF_INET ? loopback4(port) : loopback6(port);
    // Seeded with the sender's id, so each sender draws the same sequence of sizes on every run.
    std::mt19937 random(id);
    // inFlight holds (seq, size) pairs in send order. overdue holds pairs given up after a silent
    // 100 ms; above 4096 entries the oldest are dropped.
    std::deque<std::pair<std::uint64_t, std::size_t>> inFlight, overdue;
    Tally tally;
    constexpr std::size_t window = 16;
    while (Clock::now() < deadline && tally.sent < limit) {
        while (inFlight.size() < window && tally.sent < limit) {
            // Mostly everyday sizes, one in ten anywhere up to the largest IPv4 datagram.
            const std::size_t size = random() % 10 == 0 ? random() % 65508 : random() % 1501;
            client.sendTo(to, payloadFor(id, tally.sent, size));
            inFlight.emplace_back(tally.sent++, size);
        }
        const auto reply = client.receive(100ms);
        if (!reply) {
            // Lost under load (UDP may drop, the service must not break), or only late on a busy
            // machine: a late reply is still right if it is one of these.
            overdue.insert(overdue.end(), inFlight.begin(), inFlight.end());
            while (overdue.size() > 4096) overdue.pop_front();
            inFlight.clear();
            continue;
        }
        ++tally.replies;
        // A late reply may match any overdue entry, in any order. The matched entry is erased, so
        // a duplicate of that reply cannot match it again.
        const auto late = std::find_if(overdue.begin(), overdue.end(), [&](const auto& sent) {
            return reply->payload.size() == sent.second && reply->payload == payloadFor(id, sent.first, sent.second);
        });
        if (late != overdue.end()) {
            overdue.erase(late);
            if (endpointText(reply->from) != endpointText(to)) ++tally.wrong;
            continue;
        }
        bool matched = false;
        // Otherwise replies must keep send order, and entries ahead of the match count as lost.
        // For example, with seqs 5, 6, 7 in flight and a reply equal to seq 6's payload, 5 is
        // discarded, 6 matches and 7 stays. A reply that matches nothing empties inFlight.
        while (!inFlight.empty() && !matched) {
            const auto [seq, size] = inFlight.front();
            inFlight.pop_front();
            matched = reply->payload.size() == size && reply->payload == payloadFor(id, seq, size);
        }
        if (!matched || endpointText(reply->from) != endpointText(to)) ++tally.wrong;
    }
    return tally;
}

}  // namespace flood

TEST(Faults, AFloodFromManySendersLeavesItAnsweringEveryoneCorrectly) {
    Service service = startService();
    const pid_t pid = service.process->pid();
    constexpr int senders = 6;
    constexpr std::uint64_t perSender = 60'000;
    std::vector<std::future<flood::Tally>> results;
    const auto warmUp = Clock::now() + 1s;
    const auto deadline = Clock::now() + 12s;
    // Senders with ids 1, 3 and 5 use IPv4 and ids 2, 4 and 6 use IPv6. Each stops at the 12 s
    // deadline or after 60000 datagrams.
    for (int s = 0; s < senders; ++s)
        results.push_back(std::async(std::launch::async, flood::runSender, static_cast<std::uint32_t>(s + 1),
                                     s % 2 ? AF_INET6 : AF_INET, service.port, deadline, perSender));
    std::this_thread::sleep_until(warmUp);
    // Memory is sampled one second into the flood, after buffers for the load exist. At the end it
    // may have grown by at most 8 MiB (8 * 1024 KiB).
    const std::int64_t residentAfterWarmUp = flood::residentKiB(pid);

    flood::Tally total;
    for (auto& result : results) {
        const flood::Tally t = result.get();
        total.sent += t.sent;
        total.replies += t.replies;
        total.wrong += t.wrong;
    }
    EXPECT_EQ(total.wrong, 0u) << "of " << total.replies << " replies";
    // Loss under load is allowed, but more than half of all datagrams sent must be answered.
    EXPECT_GT(total.replies, total.sent / 2) << total.sent << " sent";
    EXPECT_TRUE(service.process->alive());
    UdpClient after(AF_INET);
    EXPECT_TRUE(echoes(after, loopback4(service.port), "after the flood"));
    const std::int64_t residentAtEnd = flood::residentKiB(pid);
    EXPECT_LE(residentAtEnd - residentAfterWarmUp, 8 * 1024) << "resident KiB grew from " << residentAfterWarmUp;
    std::printf("flood: %llu datagrams sent, %llu replies, resident %lld -> %lld KiB\n",
                static_cast<unsigned long long>(total.sent), static_cast<unsigned long long>(total.replies),
                static_cast<long long>(residentAfterWarmUp), static_cast<long long>(residentAtEnd));
}

// Packets the kernel finds malformed never reach the service; what does reach it is just bytes.
TEST(Faults, MalformedPacketsDoNotDisturbIt) {
    // A raw UDP socket lets the test write the 8-byte UDP header itself, with the kernel adding
    // the IPv4 header. The header fields are in network byte order.
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (raw < 0) GTEST_SKIP() << "no privilege for a raw socket";
    const UniqueFd rawFd(raw);
    Service service = startService();
    UdpClient client(AF_INET);
    const std::uint16_t from = portOf(client.local());
    struct Header {
        std::uint16_t source, dest, length, check;
    };
    // length is the UDP length field, header plus payload. With 10 bytes of 'm', the correct value
    // is 18. A checksum of 0 means no checksum over IPv4.
    const auto send = [&](std::uint16_t length, std::uint16_t check, std::size_t payload) {
        std::string packet(sizeof(Header) + payload, 'm');
        const Header h{htons(from), htons(service.port), htons(length), htons(check)};
        std::memcpy(packet.data(), &h, sizeof h);
        const Endpoint to = loopback4(0);
        ::sendto(raw, packet.data(), packet.size(), 0, to.raw(), to.length);
    };
    // 200 is more than the 18 bytes present, 4 is less than the 8-byte header, and a nonzero
    // checksum that does not match gets the datagram discarded; none of these three reach the
    // service.
    send(200, 0, 10);      // claims more bytes than it carries
    send(4, 0, 10);        // claims less than its own header
    send(18, 0x1234, 10);  // wrong checksum
    send(18, 0, 10);       // well formed, no checksum: an ordinary datagram
    // Only the fourth datagram gets through. Its source port is the client's, so the echo of ten
    // 'm' bytes comes back to it.
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, std::string(10, 'm'));
    EXPECT_TRUE(echoes(client, loopback4(service.port), "still answering"));
    EXPECT_TRUE(service.process->alive());
}

}  // namespace
}  // namespace ramblet::test
