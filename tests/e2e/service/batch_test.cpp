// SPDX-License-Identifier: MIT
// Without -debug the service takes datagrams in batches and answers runs of them in one send.
// SIGSTOP and SIGCONT make sure that what a test sends is waiting as one batch.
#include <gtest/gtest.h>

#include <netinet/udp.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "harness.hpp"

namespace ramblet::test {
namespace {

// Collects up to `count` reply payloads and stops at the first receive that times out, so a short
// vector means missing replies.
std::vector<std::string> receiveAll(const UdpClient& client, std::size_t count) {
    std::vector<std::string> got;
    while (got.size() < count) {
        const auto reply = client.receive();
        if (!reply) break;
        got.push_back(reply->payload);
    }
    return got;
}

// "" when the replies are the datagrams sent, in order; else where they part.
std::string mismatch(const std::vector<std::string>& got, const std::vector<std::string>& sent) {
    // Compares the shared positions first, so the first differing datagram is reported with both
    // sizes, noting when the sizes agree and only the content differs; a difference in count is
    // reported only when every shared position matches.
    for (std::size_t i = 0; i < std::min(got.size(), sent.size()); ++i)
        if (got[i] != sent[i])
            return "datagram " + std::to_string(i) + ": " + std::to_string(got[i].size()) + " bytes back for " +
                   std::to_string(sent[i].size()) + " sent" + (got[i].size() == sent[i].size() ? ", content differs" : "");
    if (got.size() != sent.size())
        return std::to_string(got.size()) + " replies for " + std::to_string(sent.size()) + " datagrams";
    return "";
}

TEST(Batches, RunsOfEqualSizeBreakWhereTheSizeChanges) {
    Service service = startService();
    UdpClient client(AF_INET);
    // Runs of equal length broken by size changes, among them empty, one-byte and 65507-byte
    // datagrams, so a run answered in one send must be split back exactly at each change.
    const std::size_t sizes[] = {100, 100, 100, 50, 100, 100, 200, 200, 0, 0, 1, 65507, 65507, 3, 3};
    std::vector<std::string> sent;
    {
        // The pause ends when `paused` leaves this scope, so all fifteen datagrams are already
        // queued when the service resumes.
        const Paused paused(*service.process);
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            // Seeded by index, so datagrams of equal size still differ in content and a reordered
            // or repeated reply shows up.
            sent.push_back(randomBytes(sizes[i], static_cast<unsigned>(i)));
            client.sendTo(loopback4(service.port), sent.back());
        }
    }
    EXPECT_EQ(mismatch(receiveAll(client, sent.size()), sent), "");
    // Any reply beyond the fifteen within 100 ms means some datagram was answered more than once.
    EXPECT_FALSE(client.receive(100ms)) << "one reply per datagram";
}

TEST(Batches, ManySendersInFlightEachGetTheirOwnRepliesInOrder) {
    Service service = startService();
    constexpr int senders = 8, perSender = 300;
    std::vector<std::unique_ptr<UdpClient>> clients;
    // Eight senders alternate families: odd indices are IPv6, even ones IPv4.
    for (int s = 0; s < senders; ++s) clients.push_back(std::make_unique<UdpClient>(s % 2 ? AF_INET6 : AF_INET));
    std::vector<std::vector<std::string>> sent(senders);
    {
        const Paused paused(*service.process);
        for (int i = 0; i < perSender; ++i) {
            for (int s = 0; s < senders; ++s) {
                // Every third datagram is 64 bytes, so runs of equal size form across senders; the
                // rest vary between 0 and 1499 bytes, e.g. i = 1, s = 2 gives (37 + 22) % 1500 =
                // 59.
                const std::size_t size = (i % 3 == 0) ? 64 : static_cast<std::size_t>((i * 37 + s * 11) % 1500);
                std::string payload = randomBytes(size, static_cast<unsigned>(s * 10000 + i));
                // The first byte is tagged with the sender's letter, so a reply delivered to the
                // wrong sender differs at once; an empty payload has no byte to tag.
                if (!payload.empty()) payload[0] = static_cast<char>('A' + s);
                sent[s].push_back(payload);
                clients[s]->sendTo(s % 2 ? loopback6(service.port) : loopback4(service.port), payload);
            }
        }
    }
    // 2400 datagrams are queued in all; each sender must get exactly its own 300 back, in the
    // order sent.
    for (int s = 0; s < senders; ++s) EXPECT_EQ(mismatch(receiveAll(*clients[s], perSender), sent[s]), "") << "sender " << s;
}

TEST(Batches, CoalescedBurstsFromAClientComeBackAsSeparateDatagrams) {
    Service service = startService();
    for (const int family : {AF_INET, AF_INET6}) {
        UdpClient client(family);
        const int segment = 100;
        // UDP_SEGMENT makes the kernel cut each send from this socket into 100-byte datagrams, so
        // the service receives one send as a burst of them.
        if (::setsockopt(client.fd(), IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0)
            GTEST_SKIP() << "this kernel has no UDP segmentation offload";
        // 40 * 100 + 37 = 4037 bytes, which leave as 41 datagrams: 40 full ones and a 37-byte
        // tail.
        const std::string burst = randomBytes(40 * segment + 37, 7);  // 40 full datagrams and a short one
        client.sendTo(family == AF_INET ? loopback4(service.port) : loopback6(service.port), burst);
        const auto got = receiveAll(client, 41);
        ASSERT_EQ(got.size(), 41u);
        // substr stops at the end of the string, so the last expected reply is the 37-byte tail.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], burst.substr(i * segment, segment)) << i;
        EXPECT_FALSE(client.receive(100ms));
    }
}

TEST(Batches, AFailedSendSkipsOnlyThatDatagram) {
    if (shell("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft (nftables) is not installed";
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no privilege to create a network namespace";
    // The sockets are made before the filter, so the blocked client's port is known when the rule
    // is written.
    UdpClient first(AF_INET), blocked(AF_INET), last(AF_INET6);
    // An nftables output rule in the namespace drops everything sent to the blocked client's port,
    // so only the service's sends to that client fail to get through.
    ASSERT_EQ(shell("nft add table inet t && nft add chain inet t out '{ type filter hook output priority 0; }' && "
                    "nft add rule inet t out udp dport " + std::to_string(portOf(blocked.local())) + " drop"),
              0);
    Service service = startService();
    {
        const Paused paused(*service.process);
        // Interleaving places the blocked sender's datagrams between the others' within the same
        // batch.
        for (int i = 0; i < 3; ++i) {
            first.sendTo(loopback4(service.port), "first" + std::to_string(i));
            blocked.sendTo(loopback4(service.port), "blocked" + std::to_string(i));
            last.sendTo(loopback6(service.port), "last" + std::to_string(i));
        }
    }
    EXPECT_EQ(receiveAll(first, 3), (std::vector<std::string>{"first0", "first1", "first2"}));
    EXPECT_EQ(receiveAll(last, 3), (std::vector<std::string>{"last0", "last1", "last2"}));
    EXPECT_FALSE(blocked.receive(100ms));
    // A failed send must not be logged, so at most one line may turn up in 100 ms.
    EXPECT_TRUE(service.process->drainLines(100ms).size() <= 1) << "no log line but the start-up line";
}

// Replies larger than the path's MTU can't go out as one segmented send; they go one by one
// (and are fragmented, as any such datagram would be).
TEST(Batches, RunsLargerThanThePathMTUStillGetThrough) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no privilege to create a network namespace";
    // Inside the namespace lo gets an MTU of 1500, so each 3000-byte reply is larger than the path
    // allows.
    ASSERT_EQ(shell("ip link set lo mtu 1500"), 0);
    Service service = startService();
    UdpClient client(AF_INET);
    std::vector<std::string> sent;
    {
        const Paused paused(*service.process);
        // Four equal 3000-byte datagrams form one run, and each must come back whole after
        // fragmentation.
        for (unsigned i = 0; i < 4; ++i) {
            sent.push_back(randomBytes(3000, i));
            client.sendTo(loopback4(service.port), sent.back());
        }
    }
    EXPECT_EQ(mismatch(receiveAll(client, sent.size()), sent), "");
}

// Kernels before 4.18 do not know UDP_SEGMENT and would skip the control message, sending a run
// as one large datagram. Such a kernel answers the option's query with ENOPROTOOPT.
TEST(Batches, WithoutSegmentationOffloadEveryReplyIsItsOwnSend) {
    if (shell("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    const TempDir scratch("ramblet-offload");
    const std::string trace = scratch.path() + "/trace";
    SpawnOptions options;
    // strace follows every thread into the trace file, records only the calls checked below, and
    // makes every getsockopt fail with ENOPROTOOPT, as a kernel without UDP_SEGMENT would answer.
    options.wrapper = {"strace", "-f", "-qq", "-o", trace, "-e", "trace=getsockopt,sendmmsg,sendmsg",
                       "-e", "inject=getsockopt:error=ENOPROTOOPT"};
    Service service = startService({}, options);
    UdpClient client(AF_INET);
    std::vector<std::string> sent;
    {
        const Paused paused(*service.process);
        const int segment = 100;
        // When the client's kernel takes the option, a 1037-byte send leaves as 11 datagrams, the
        // last of them 37 bytes; the option is then set back to 0 so the later datagrams go out
        // singly.
        if (::setsockopt(client.fd(), IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0) {
            const std::string burst = randomBytes(10 * segment + 37, 11);
            client.sendTo(loopback4(service.port), burst);
            for (std::size_t offset = 0; offset < burst.size(); offset += segment) sent.push_back(burst.substr(offset, segment));
            const int off = 0;
            ::setsockopt(client.fd(), IPPROTO_UDP, UDP_SEGMENT, &off, sizeof off);
        }
        // Ten equal 200-byte datagrams make a run that could otherwise be answered with one
        // segmented send.
        for (unsigned i = 0; i < 10; ++i) {
            sent.push_back(randomBytes(200, 100 + i));
            client.sendTo(loopback4(service.port), sent.back());
        }
    }
    EXPECT_EQ(mismatch(receiveAll(client, sent.size()), sent), "");
    EXPECT_FALSE(client.receive(100ms)) << "one reply per datagram";

    std::ifstream file(trace);
    std::string line;
    int injected = 0, sends = 0;
    while (std::getline(file, line)) {
        // Counts getsockopt calls that strace marks as injected, which shows the service made the
        // query.
        if (line.find("getsockopt(") != std::string::npos && line.find("INJECTED") != std::string::npos) ++injected;
        if (line.find("sendmmsg(") != std::string::npos || line.find("sendmsg(") != std::string::npos) {
            ++sends;
            // SOL_UDP in a traced send means a segmentation control message was attached to it.
            EXPECT_EQ(line.find("SOL_UDP"), std::string::npos) << "a send asked for segmentation: " << line.substr(0, 300);
        }
    }
    EXPECT_GT(injected, 0) << "the offload query was not made";
    EXPECT_GT(sends, 0);
}

}  // namespace
}  // namespace ramblet::test
