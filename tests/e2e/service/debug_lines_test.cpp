// SPDX-License-Identifier: MIT
// In debug mode the service takes one datagram at a time, so that each one's two lines stay
// together, in the order the datagrams came, even when a burst is already queued and when a
// client sends many datagrams in one segmented send.
#include <gtest/gtest.h>

#include <netinet/udp.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace ramblet::test {
namespace {

std::string escaped(const std::string& text) { return std::regex_replace(text, std::regex(R"([.\\()\[\]])"), R"(\$&)"); }

TEST(DebugMode, EveryDatagramOfABurstGetsItsTwoLinesInTheOrderSent) {
    Service service = startService({"-debug"});
    ASSERT_TRUE(service.process->waitForLine("Debug logging enabled"));

    struct Sender {
        UdpClient client;
        Endpoint to;
        std::string address;  // as the lines show it
    };
    std::vector<Sender> senders;
    for (int s = 0; s < 4; ++s) {
        if (s % 2 == 0) senders.push_back({UdpClient(AF_INET), loopback4(service.port), "127.0.0.1"});
        else senders.push_back({UdpClient(AF_INET6), loopback6(service.port), "::1"});
    }
    const int segment = 100;
    Sender& segmenting = senders[3];
    if (::setsockopt(segmenting.client.fd(), IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0)
        GTEST_SKIP() << "this kernel has no UDP segmentation offload";
    const int off = 0;
    ::setsockopt(segmenting.client.fd(), IPPROTO_UDP, UDP_SEGMENT, &off, sizeof off);
    // Once one datagram has been answered, the loop has set up its socket: what follows meets
    // the socket as it serves.
    expectEcho(senders[0].client, senders[0].to, "first");
    ASSERT_TRUE(service.process->waitForLine("Response sent"));

    // Every datagram in the order sent: who sent it and what.
    struct Sent {
        const Sender* from;
        std::string payload;
    };
    std::vector<Sent> sent;
    {
        // Paused, so that the whole burst is queued before the service reads any of it.
        const Paused paused(*service.process);
        for (unsigned i = 0; i < 64; ++i) {
            const Sender& from = senders[i % senders.size()];
            sent.push_back({&from, randomBytes(i * 11 + i % 3, i)});  // sizes 0 to 695, all different
            from.client.sendTo(from.to, sent.back().payload);
        }
        const std::string burst = randomBytes(10 * segment, 64);
        ::setsockopt(segmenting.client.fd(), IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment);
        segmenting.client.sendTo(segmenting.to, burst);  // one send, ten datagrams
        for (int d = 0; d < 10; ++d) sent.push_back({&segmenting, burst.substr(static_cast<std::size_t>(d * segment), segment)});
    }

    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i) + " of " + std::to_string(sent.size()));
        const std::string who = escaped(sent[i].from->address);
        const std::string port = std::to_string(portOf(sent[i].from->client.local()));
        const std::string expected[] = {
            R"(\[DEBUG\] Received from )" + who + R"( \(source port: )" + port + R"(\) - )" +
                std::to_string(sent[i].payload.size()) + R"( bytes, responding\.\.\.)",
            R"(\[DEBUG\] Response sent to )" + who + R"( \(source port: )" + port + R"(\))",
        };
        for (const std::string& line : expected) {
            const auto got = service.process->nextLine();
            ASSERT_TRUE(got) << "no line where one should say: " << line;
            ASSERT_TRUE(std::regex_match(*got, std::regex(stamp + line))) << *got << "\nshould say: " << line;
        }
    }
    EXPECT_TRUE(service.process->drainLines().empty()) << "two lines per datagram, no more";

    // Every reply came back to its sender, in the order that sender sent.
    for (const Sender& sender : senders) {
        for (const Sent& datagram : sent) {
            if (datagram.from != &sender) continue;
            const auto reply = sender.client.receive();
            ASSERT_TRUE(reply) << "a reply is missing";
            EXPECT_EQ(reply->payload, datagram.payload);
        }
        EXPECT_FALSE(sender.client.receive(50ms)) << "one reply per datagram";
    }
}

}  // namespace
}  // namespace ramblet::test
