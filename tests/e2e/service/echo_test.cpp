// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"

namespace ramblet::test {
namespace {

// Each case sends random bytes of the given size to the service's loopback port in that family and
// expects them back unchanged. 65507 is the largest UDP payload over IPv4 (65535 minus the 20-byte
// IP header and the 8-byte UDP header). 65527 is the largest over IPv6, whose 16-bit payload
// length leaves out its own header, so only the 8-byte UDP header is subtracted.
TEST(Echo, EveryPayloadComesBackWholeOverIPv4AndIPv6) {
    Service service = startService();
    struct Case {
        int family;
        std::size_t size;
    };
    const Case cases[] = {{AF_INET, 0}, {AF_INET, 1}, {AF_INET, 1400}, {AF_INET, 65507},
                          {AF_INET6, 0}, {AF_INET6, 1}, {AF_INET6, 9000}, {AF_INET6, 65527}};
    for (const Case& c : cases) {
        UdpClient client(c.family);
        const Endpoint to = c.family == AF_INET ? loopback4(service.port) : loopback6(service.port);
        expectEcho(client, to, randomBytes(c.size, static_cast<unsigned>(c.size)));
    }
    // Bytes that look like text, terminators or nothing at all are just bytes.
    UdpClient client(AF_INET);
    for (const std::string& payload : {std::string("\0\0\0", 3), std::string("\r\n\r\n"), std::string("\xff\xfe\x00", 3)})
        expectEcho(client, loopback4(service.port), payload);
    // No -debug flag was given, so serving all these datagrams must leave stdout empty.
    EXPECT_EQ(service.process->stdoutText(), "");
}

// All 40 datagrams go out before any reply is read, so they queue together. Each client must still
// get its own 20 replies in the order it sent them, however the two clients' datagrams were
// interleaved.
TEST(Echo, SendersAreAnsweredEachInTheOrderReceived) {
    Service service = startService();
    UdpClient a(AF_INET), b(AF_INET6);
    for (int i = 0; i < 20; ++i) {
        a.sendTo(loopback4(service.port), "a" + std::to_string(i));
        b.sendTo(loopback6(service.port), "b" + std::to_string(i));
    }
    for (int i = 0; i < 20; ++i) {
        const auto ra = a.receive(), rb = b.receive();
        ASSERT_TRUE(ra && rb);
        EXPECT_EQ(ra->payload, "a" + std::to_string(i));
        EXPECT_EQ(rb->payload, "b" + std::to_string(i));
    }
}

// Both echoes finish before any line is read, so exactly four lines are expected, in order.
// "hello" gives "5 bytes" over IPv4 and the empty payload gives "0 bytes" over IPv6. Each source
// port is the client's own local port.
TEST(Echo, DebugModeWritesTwoLinesPerDatagram) {
    Service service = startService({"-debug"});
    ASSERT_TRUE(service.process->waitForLine("Debug logging enabled"));
    UdpClient v4(AF_INET), v6(AF_INET6);
    const std::string p4 = std::to_string(portOf(v4.local())), p6 = std::to_string(portOf(v6.local()));
    expectEcho(v4, loopback4(service.port), "hello");
    expectEcho(v6, loopback6(service.port), "");
    // These are regexes, so dots, brackets and parentheses are escaped; stamp is put in front of
    // each pattern when it is matched.
    const std::string lines[] = {
        "\\[DEBUG\\] Received from 127\\.0\\.0\\.1 \\(source port: " + p4 + "\\) - 5 bytes, responding\\.\\.\\.",
        "\\[DEBUG\\] Response sent to 127\\.0\\.0\\.1 \\(source port: " + p4 + "\\)",
        "\\[DEBUG\\] Received from ::1 \\(source port: " + p6 + "\\) - 0 bytes, responding\\.\\.\\.",
        "\\[DEBUG\\] Response sent to ::1 \\(source port: " + p6 + "\\)",
    };
    for (const std::string& expected : lines) {
        const auto line = service.process->nextLine();
        ASSERT_TRUE(line);
        EXPECT_TRUE(std::regex_match(*line, std::regex(stamp + expected))) << *line;
    }
    // Nothing after the four lines shows there are exactly two lines per datagram.
    EXPECT_TRUE(service.process->drainLines().empty());
}

TEST(Echo, WithoutDebugModeNothingIsWrittenPerDatagram) {
    Service service = startService();
    // The start-up line is consumed first, so the drain below sees only what the ten echoes
    // produced.
    ASSERT_TRUE(service.process->waitForLine("started successfully"));
    UdpClient client(AF_INET);
    for (int i = 0; i < 10; ++i) expectEcho(client, loopback4(service.port), "quiet");
    EXPECT_TRUE(service.process->drainLines().empty());
}

}  // namespace
}  // namespace ramblet::test
