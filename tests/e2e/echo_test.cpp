/*
 * End-to-end checks of the echo service. Each test starts a service with startService, talks to it
 * over loopback through UdpClient sockets, and compares the replies and the process's logged lines
 * with what is expected. Replies must carry the payload unchanged and come from the exact address
 * the datagram was sent to. Some tests enter a private network namespace to add addresses there,
 * and skip when that is not allowed. The LoopGuard tests check that datagrams from service ports,
 * the service's own port among them, are logged in debug mode but not answered, and that an
 * ordinary client is still served afterwards.
 */
#include <gtest/gtest.h>

#include <netinet/ip.h>
#include <netinet/udp.h>

#include <cstring>
#include <regex>

#include "harness.hpp"

namespace ramblet::test {
namespace {

// Sends one datagram and checks the next reply on the same socket: same length, same bytes, and a
// source equal to the destination used. ASSERT_TRUE returns only from this helper, so a missing
// reply ends this call but not the caller's loop.
void expectEcho(const UdpClient& client, const Endpoint& to, const std::string& payload) {
    client.sendTo(to, payload);
    const auto reply = client.receive();
    ASSERT_TRUE(reply) << "no reply from " << endpointText(to) << " to " << payload.size() << " bytes";
    EXPECT_EQ(reply->payload.size(), payload.size());
    EXPECT_TRUE(reply->payload == payload) << "payload changed";
    EXPECT_EQ(endpointText(reply->from), endpointText(to)) << "reply must come from where the datagram went";
}

TEST(Echo, EveryPayloadComesBackWholeOverIPv4AndIPv6) {
    Service service = startService();
    struct Case {
        int family;
        std::size_t size;
    };
    // The largest sizes are the biggest UDP payloads each family allows: 65507 is 65535 minus a
    // 20-byte IPv4 header and the 8-byte UDP header, and 65527 is 65535 minus only the UDP header,
    // since the IPv6 payload length leaves out its own 40-byte header.
    const Case cases[] = {{AF_INET, 0}, {AF_INET, 1}, {AF_INET, 1400}, {AF_INET, 65507},
                          {AF_INET6, 0}, {AF_INET6, 1}, {AF_INET6, 9000}, {AF_INET6, 65527}};
    for (const Case& c : cases) {
        UdpClient client(c.family);
        const Endpoint to = c.family == AF_INET ? loopback4(service.port) : loopback6(service.port);
        // The size doubles as the random seed, so each case's bytes are the same on every run.
        expectEcho(client, to, randomBytes(c.size, static_cast<unsigned>(c.size)));
    }
    // Bytes that look like text, terminators or nothing at all are just bytes.
    UdpClient client(AF_INET);
    // Explicit lengths keep the embedded NUL bytes, which the C-string constructor would stop at,
    // leaving an empty string.
    for (const std::string& payload : {std::string("\0\0\0", 3), std::string("\r\n\r\n"), std::string("\xff\xfe\x00", 3)})
        expectEcho(client, loopback4(service.port), payload);
    // Echoing must put nothing on standard output.
    EXPECT_EQ(service.process->stdoutText(), "");
}

TEST(Echo, SendersAreAnsweredEachInTheOrderReceived) {
    Service service = startService();
    UdpClient a(AF_INET), b(AF_INET6);
    // All forty datagrams are sent before any reply is read, so they sit queued together and the
    // check below is on the order of each sender's replies.
    for (int i = 0; i < 20; ++i) {
        a.sendTo(loopback4(service.port), "a" + std::to_string(i));
        b.sendTo(loopback6(service.port), "b" + std::to_string(i));
    }
    for (int i = 0; i < 20; ++i) {
        // One reply from each socket per round; the i-th reply must carry that sender's i-th
        // payload.
        const auto ra = a.receive(), rb = b.receive();
        ASSERT_TRUE(ra && rb);
        EXPECT_EQ(ra->payload, "a" + std::to_string(i));
        EXPECT_EQ(rb->payload, "b" + std::to_string(i));
    }
}

TEST(Echo, DebugModeWritesTwoLinesPerDatagram) {
    Service service = startService({"-debug"});
    // Waiting for the notice consumes the start-up lines, so each nextLine below can only return a
    // per-datagram line.
    ASSERT_TRUE(service.process->waitForLine("Debug logging enabled"));
    UdpClient v4(AF_INET), v6(AF_INET6);
    // The log names each client's source port, so it is taken from the socket's bound local
    // endpoint.
    const std::string p4 = std::to_string(portOf(v4.local())), p6 = std::to_string(portOf(v6.local()));
    expectEcho(v4, loopback4(service.port), "hello");
    expectEcho(v6, loopback6(service.port), "");
    // These are regex patterns, hence the escaped dots, brackets and parentheses; each is matched
    // with stamp put before it.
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
    // Exactly two lines per datagram: after these four nothing more may be pending.
    EXPECT_TRUE(service.process->drainLines().empty());
}

TEST(Echo, WithoutDebugModeNothingIsWrittenPerDatagram) {
    Service service = startService();
    // Reading up to the start-up line first means drainLines can afterwards see only lines caused
    // by the ten echoes.
    ASSERT_TRUE(service.process->waitForLine("started successfully"));
    UdpClient client(AF_INET);
    for (int i = 0; i < 10; ++i) expectEcho(client, loopback4(service.port), "quiet");
    EXPECT_TRUE(service.process->drainLines().empty());
}

// A connected client, as nc -u is, only sees a reply from the address it sent to.
TEST(Echo, ReplyLeavesFromTheAddressTheDatagramWasSentTo) {
    Service service = startService({"-debug"});
    for (const char* address : {"127.0.0.2", "127.1.2.3"}) {
        UdpClient client(AF_INET);
        const Endpoint to = loopback4(service.port, address);
        // connect fixes the peer, so the kernel delivers to this socket only datagrams whose
        // source is exactly `to`; a reply from any other address leaves receive empty.
        ASSERT_EQ(::connect(client.fd(), to.raw(), to.length), 0);
        ASSERT_EQ(::send(client.fd(), "via", 3, 0), 3);
        const auto reply = client.receive();
        ASSERT_TRUE(reply) << "no reply from " << address;
        EXPECT_EQ(reply->payload, "via");
    }
}

TEST(Echo, ReplyLeavesFromASecondIPv6Address) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no privilege to create a network namespace";
    // A second IPv6 address goes on lo inside the private namespace; nodad makes it usable at
    // once, without duplicate address detection.
    ASSERT_EQ(shell("ip -6 addr add fd00:5::7/128 dev lo nodad"), 0);
    Service service = startService();
    UdpClient client(AF_INET6);
    expectEcho(client, loopback6(service.port, "fd00:5::7"), "second address");
    // The same socket then talks to ::1, so replies from both source addresses are checked in
    // turn.
    expectEcho(client, loopback6(service.port, "::1"), "first address");
}

TEST(Echo, BroadcastIsAnsweredFromAnAddressOfTheHost) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no privilege to create a network namespace";
    ASSERT_EQ(shell("ip addr add 10.77.0.1/24 brd 10.77.0.255 dev lo"), 0);
    Service service = startService();
    UdpClient client(loopback4(0, "10.77.0.1"));
    // SO_BROADCAST must be set before sending to a broadcast address.
    int on = 1;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    client.sendTo(loopback4(service.port, "10.77.0.255"), "to all");
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "to all");
    // The reply must come from a unicast address of the host, not from the broadcast address it
    // was sent to.
    EXPECT_EQ(ipText(reply->from), "10.77.0.1");
}

TEST(LoopGuard, DatagramsFromServicePortsAreCountedButNotAnswered) {
    // The service port here is one below 1024, and binding such a port needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "binding a port below 1024 needs privilege";
    Service service = startService({"-debug"});
    ASSERT_TRUE(service.process->waitForLine("Debug logging enabled"));
    std::optional<UdpClient> low;
    // Tries ports from 1023 downward, the lowest being 601, until one binds; a port already in use
    // makes the constructor throw, and the exception is swallowed so the next port is tried.
    for (std::uint16_t port = 1023; port > 600 && !low; --port) {
        try {
            low.emplace(loopback4(port));
        } catch (const std::exception&) {
        }
    }
    ASSERT_TRUE(low);
    const std::string lowPort = std::to_string(portOf(low->local()));
    low->sendTo(loopback4(service.port), "echo me?");
    // No reply within 300 ms is taken as not answered.
    EXPECT_FALSE(low->receive(300ms)) << "a datagram from a service port must not be answered";
    const auto line = service.process->nextLine();
    ASSERT_TRUE(line);
    // The one logged line must give a reason after "not responding: "; .+ leaves its wording open.
    EXPECT_TRUE(std::regex_match(*line, std::regex(stamp + "\\[DEBUG\\] Received from 127\\.0\\.0\\.1 \\(source port: " +
                                                   lowPort + "\\) - 8 bytes, not responding: .+")))
        << *line;
    UdpClient ordinary(AF_INET);
    // An ordinary client is still answered afterwards, so only the guarded datagram was dropped.
    expectEcho(ordinary, loopback4(service.port), "still here");
}

// One forged datagram whose source is the service itself must not start it talking to itself.
TEST(LoopGuard, ADatagramFromTheServicesOwnPortIsNotAnswered) {
    // A raw UDP socket lets the test write the UDP header itself, and so claim the service's own
    // port as the source; creating one needs privilege.
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (raw < 0) GTEST_SKIP() << "no privilege for a raw socket";
    const UniqueFd rawFd(raw);
    Service service = startService({"-debug"});
    ASSERT_TRUE(service.process->waitForLine("Debug logging enabled"));

    const std::string payload = "loop";
    // The packet is an 8-byte UDP header followed by the payload; the kernel puts the IPv4 header
    // in front of it.
    std::string packet(sizeof(udphdr), '\0');
    udphdr header{};
    header.source = htons(service.port);
    header.dest = htons(service.port);
    // len counts header and payload together: 8 + 4 = 12.
    header.len = htons(static_cast<std::uint16_t>(sizeof header + payload.size()));
    header.check = 0;  // no checksum, allowed over IPv4
    std::memcpy(packet.data(), &header, sizeof header);
    packet += payload;
    const Endpoint to = loopback4(0);
    // The destination port that counts is the one written into the header.
    ASSERT_EQ(::sendto(raw, packet.data(), packet.size(), 0, to.raw(), to.length), static_cast<ssize_t>(packet.size()));

    const auto line = service.process->nextLine();
    ASSERT_TRUE(line);
    // Only checks that the line contains this text; 4 bytes is the payload's length.
    EXPECT_NE(line->find("Received from 127.0.0.1 (source port: " + std::to_string(service.port) +
                         ") - 4 bytes, not responding: "),
              std::string::npos)
        << *line;
    // In debug mode an answer sent to its own port would come back as another datagram and log
    // another line, so 500 ms of silence means no answer.
    EXPECT_TRUE(service.process->drainLines(500ms).empty()) << "the service answered itself";
    UdpClient ordinary(AF_INET);
    expectEcho(ordinary, loopback4(service.port), "still here");
}

}  // namespace
}  // namespace ramblet::test
