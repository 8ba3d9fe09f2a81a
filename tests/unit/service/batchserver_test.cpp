// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <netinet/udp.h>

#include <string>
#include <vector>

#include "batchserver.hpp"
#include "fresh_stats.hpp"
#include "harness.hpp"
#include "udpsocket.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

// Serves batches for as long as datagrams are waiting.
void serveWhileQueued(const EchoSocket& socket, Batch& batch, const ServeHooks& hooks = {}) {
    // Each turn waits up to 200 ms for the socket to become readable, so serving ends once the
    // queue stays empty that long. The 1000-turn cap bounds the loop if datagrams keep arriving.
    for (int turns = 0; turns < 1000 && test::readable(socket.fd, 200ms); ++turns) serveBatch(socket, batch, hooks);
}

TEST(BatchCounters, CountEveryDatagramOfABurstExactly) {
    // The counters live in the shared statsData, so they are zeroed before and after the test to
    // keep other tests out of the totals.
    test::resetStats();
    auto conn = listenUDP(0);
    ASSERT_TRUE(conn.has_value());
    const EchoSocket socket = echoSocketFor(conn->get());
    // Receive offload is only tried when the socket supports segmentation, because && skips the
    // call otherwise. The counts must match either way, and the flag only labels a failure.
    const bool coalescing = socket.segmentation && enableReceiveOffload(conn->get());
    const auto batch = makeBatch(batchSlots);

    test::UdpClient plain(AF_INET), bursts(AF_INET6);
    // Four plain datagrams of 0+10+20+1400 = 1430 bytes, which are the starting totals below.
    for (const std::size_t size : {0, 10, 20, 1400}) plain.sendTo(test::loopback4(socket.port), std::string(size, 'p'));
    std::int64_t packets = 4, bytes = 1430;
    const int segment = 500;
    // UDP_SEGMENT makes the kernel split one send into segment-sized datagrams. Where it is
    // refused, the burst is skipped and only the plain datagrams are expected.
    if (::setsockopt(bursts.fd(), IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0) {
        // 10001 bytes in 500-byte segments is 20 full datagrams plus one of 1 byte.
        bursts.sendTo(test::loopback6(socket.port), std::string(20 * segment + 1, 'b'));  // 21 datagrams
        packets += 21;
        bytes += 20 * segment + 1;
    }
    const auto before = std::chrono::system_clock::now();
    serveWhileQueued(socket, *batch);

    EXPECT_EQ(statsData.packetsReceived.load(), packets) << (coalescing ? "with" : "without") << " receive offload";
    EXPECT_EQ(statsData.bytesReceived.load(), bytes);
    // lastReceived holds nanoseconds since the system clock's epoch, and it must lie within 2 s of
    // when serving began.
    const auto last = std::chrono::system_clock::time_point(std::chrono::nanoseconds(statsData.lastReceived.load()));
    EXPECT_LE(std::chrono::abs(last - before), 2s);

    std::size_t plainReplies = 0, burstReplies = 0;
    while (plain.receive(100ms)) ++plainReplies;
    while (bursts.receive(100ms)) ++burstReplies;
    EXPECT_EQ(plainReplies, 4u);
    // Each datagram of the burst must get its own reply, even if it was received coalesced: 21
    // replies when the burst was sent.
    EXPECT_EQ(static_cast<std::int64_t>(burstReplies), packets - 4);
    EXPECT_EQ(statsData.packetsAnswered.load(), packets);
    // No datagram may have been refused or have failed to send.
    EXPECT_EQ(statsData.packetsRefused.load() + statsData.sendFailures.load(), 0);
    test::resetStats();
}

// What the hooks heard, a line per call: "received PORT SIZE" or "answered PORT ERRNO".
std::vector<std::string> heard;
// Adds " refused" when the hook is given a refusal reason.
void hearReceived(const Endpoint& peer, std::size_t size, const char* refusal) {
    heard.push_back("received " + std::to_string(portOf(peer)) + " " + std::to_string(size) + (refusal ? " refused" : ""));
}
void hearAnswered(const EchoSocket&, const Endpoint& peer, int error) {
    heard.push_back("answered " + std::to_string(portOf(peer)) + " " + std::to_string(error));
}

// A batch of one tells of a datagram and of its reply before it takes the next, the datagrams
// of a client's segmented send included; a full batch tells of all it took, then of its replies.
TEST(BatchHooks, HearOfEveryDatagramAndThenOfItsReply) {
    // Runs once with a one-slot batch and once with a full one, because the order of hook calls
    // differs between them.
    for (const unsigned slots : {1u, batchSlots}) {
        SCOPED_TRACE(std::to_string(slots) + " slots");
        auto conn = listenUDP(0);
        ASSERT_TRUE(conn.has_value());
        const EchoSocket socket = echoSocketFor(conn->get());
        // The one-slot run never enables offload.
        if (slots > 1 && socket.segmentation) enableReceiveOffload(conn->get());
        const auto batch = makeBatch(slots);

        test::UdpClient plain(AF_INET), bursts(AF_INET6);
        const int segment = 100;
        if (::setsockopt(bursts.fd(), IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0)
            GTEST_SKIP() << "this kernel has no UDP segmentation offload";
        plain.sendTo(test::loopback4(socket.port), "plain");
        // 300 bytes at 100 per segment arrive as three 100-byte datagrams.
        bursts.sendTo(test::loopback6(socket.port), std::string(3 * segment, 'b'));  // 3 datagrams
        // An empty datagram must still be heard and answered, with size 0.
        plain.sendTo(test::loopback4(socket.port), "");
        // Clears the record right before serving, so only this round's calls are compared.
        heard.clear();
        serveWhileQueued(socket, *batch, {hearReceived, hearAnswered});

        const std::string p = std::to_string(portOf(plain.local())), b = std::to_string(portOf(bursts.local()));
        const std::vector<std::string> oneByOne = {
            "received " + p + " 5",   "answered " + p + " 0", "received " + b + " 100", "answered " + b + " 0",
            "received " + b + " 100", "answered " + b + " 0", "received " + b + " 100", "answered " + b + " 0",
            "received " + p + " 0",   "answered " + p + " 0"};
        // A full batch takes all five datagrams first, then answers them in the order they
        // arrived.
        const std::vector<std::string> together = {
            "received " + p + " 5",   "received " + b + " 100", "received " + b + " 100", "received " + b + " 100",
            "received " + p + " 0",   "answered " + p + " 0",   "answered " + b + " 0",   "answered " + b + " 0",
            "answered " + b + " 0",   "answered " + p + " 0"};
        EXPECT_EQ(heard, slots == 1 ? oneByOne : together);
        test::resetStats();
    }
}

}  // namespace
}  // namespace ramblet
