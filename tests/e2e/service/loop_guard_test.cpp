// SPDX-License-Identifier: MIT
// Datagrams whose answer could start a loop between services, or reach a whole link, are
// counted and not answered, in both serving modes.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "harness.hpp"

namespace ramblet::test {
namespace {

const std::string receivedPrefix = R"(\[DEBUG\] Received from )";

// A service whose start-up lines have been read, so that what follows is all the test's.
Service startedQuietly(const std::vector<std::string>& mode) {
    Service service = startService(mode);
    EXPECT_TRUE(service.process->waitForLine("started successfully"));
    service.process->drainLines(100ms);
    return service;
}

TEST(LoopGuard, DatagramsFromServicePortsGetNoAnswer) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "binding a port below 1024 needs privilege";
    for (const auto& mode : bothModes) {
        SCOPED_TRACE(modeName(mode));
        Service service = startedQuietly(mode);
        UdpClient low(loopback4(1023));
        low.sendTo(loopback4(service.port), "echo me?");
        EXPECT_FALSE(low.receive(300ms)) << "a datagram from a service port must not be answered";
        const auto lines = service.process->drainLines();
        if (mode.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + receivedPrefix +
                                                              R"(127\.0\.0\.1 \(source port: 1023\) - 8 bytes, not responding: .+)")))
                << lines[0];
        }
        UdpClient ordinary(AF_INET);
        expectEcho(ordinary, loopback4(service.port), "still here");
    }
}

// Forged datagrams: one that names the service itself as its source, one from a broadcast
// address and one from a multicast address. None of them may make the service send anything.
TEST(LoopGuard, ForgedSourcesMakeItSendNothing) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no privilege to create a network namespace";
    for (const auto& mode : bothModes) {
        SCOPED_TRACE(modeName(mode));
        Service service = startedQuietly(mode);
        const std::string port = std::to_string(service.port);
        struct Case {
            const char* source;
            std::uint16_t sourcePort;
            std::string debugLines;  // what follows the "Received from" line's address and port
        };
        const std::uint16_t listener = freePort();
        const Case cases[] = {
            {"127.0.0.1", service.port, R"(- 4 bytes, not responding: source port is this service's own port)"},
            {"127.255.255.255", listener,
             R"(- 4 bytes, responding\.\.\.
.*\[DEBUG\] Failed to send response to 127\.255\.255\.255: write udp \[::\]:)" + port +
                 R"(->127\.255\.255\.255:)" + std::to_string(listener) + ": sendto: permission denied"},
            {"224.0.0.1", listener, R"(- 4 bytes, not responding: source address is a multicast address)"},
        };
        // Where a reply to the broadcast address would arrive.
        UdpClient bystander(loopback4(listener, "0.0.0.0"));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.source);
            const std::int64_t sentBefore = udpDatagramsSent();
            ASSERT_TRUE(sendForged(c.source, c.sourcePort, "127.0.0.1", service.port, "loop"));
            const auto lines = service.process->drainLines(300ms);
            EXPECT_EQ(udpDatagramsSent(), sentBefore) << "the service sent a datagram";
            EXPECT_FALSE(bystander.receive(10ms));
            std::string text;
            for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
            if (mode.empty()) {
                EXPECT_EQ(text, "");
            } else {
                const std::string from = std::regex_replace(c.source, std::regex(R"(\.)"), R"(\.)");
                EXPECT_TRUE(std::regex_match(text, std::regex(stamp + receivedPrefix + from + R"( \(source port: )" +
                                                              std::to_string(c.sourcePort) + R"(\) )" + c.debugLines)))
                    << text;
            }
        }
        UdpClient ordinary(AF_INET);
        expectEcho(ordinary, loopback4(service.port), "still here");
    }
}

}  // namespace
}  // namespace ramblet::test
