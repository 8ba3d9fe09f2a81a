// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "fd.hpp"
#include "namelookup.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

// A DNS server of the test's own on loopback, answering every query the same way, or never.
class FakeDns {
public:
    // How each query is answered: no reply at all, a name error, a reply with no answer record, or
    // one A record, the last only for a query of type A; any other type gets a reply with no
    // record.
    enum class Answers { never, noSuchName, noAddress, anAddress };

    // Binds a UDP socket to loopback with port 0 so the kernel picks a free one, then reads that
    // port back with getsockname; the server thread starts last, once fd_ and port_ are set.
    explicit FakeDns(Answers answers) : answers_(answers), fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0)
            ADD_FAILURE() << "no socket for the server";
        port_ = ntohs(at.sin_port);
        server_ = std::thread([this] { serve(); });
    }
    // serve checks stop_ once a round and each poll waits at most 50ms, so join returns soon
    // after.
    ~FakeDns() {
        stop_ = true;
        server_.join();
    }
    LookupServers where() const { return {"127.0.0.1:" + std::to_string(port_)}; }
    // Counts each datagram of at least a DNS header's 12 bytes, including those it never answers.
    int queries() const { return queries_; }

private:
    void serve() {
        // Bounded: a test lasts seconds, this at most 30.
        for (int round = 0; round < 600 && !stop_; ++round) {
            // 600 rounds of at most 50ms make the 30 seconds; a round with nothing to read only
            // checks stop_ again.
            pollfd watched{fd_.get(), POLLIN, 0};
            if (::poll(&watched, 1, 50) <= 0) continue;
            std::array<unsigned char, 512> query{};
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(fd_.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Fewer than 12 bytes cannot hold a DNS header, so the datagram is dropped and not
            // counted.
            if (got < 12) continue;
            ++queries_;
            if (answers_ == Answers::never) continue;
            // The question: its labels up to the empty one, then its type and class.
            std::size_t end = 12;
            while (end < static_cast<std::size_t>(got) && query[end] != 0) end += query[end] + 1u;
            // Steps past the zero byte (1) and the two-byte type and two-byte class (4), so end is
            // one past the question.
            end += 5;
            // A question cut short by the datagram's end gets no reply.
            if (end > static_cast<std::size_t>(got)) continue;
            // The type's two bytes sit four and three bytes before end; A is type 1.
            const bool typeA = query[end - 4] == 0 && query[end - 3] == 1;
            const bool withAddress = answers_ == Answers::anAddress && typeA;
            // The reply starts as a copy of the query's header and question, so it keeps the
            // query's ID and repeats its question.
            std::vector<unsigned char> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
            reply[2] = 0x81;  // an answer, recursion asked
            reply[3] = answers_ == Answers::noSuchName ? 0x83 : 0x80;  // recursion available; NXDOMAIN or none
            reply[4] = 0, reply[5] = 1;  // one question
            reply[6] = 0, reply[7] = withAddress ? 1 : 0;
            // No authority or additional records.
            for (std::size_t i = 8; i < 12; ++i) reply[i] = 0;
            if (withAddress)  // the name by pointer, A, IN, a minute, 192.0.2.10
                reply.insert(reply.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 10});
            ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    Answers answers_;
    UniqueFd fd_;
    std::uint16_t port_ = 0;
    // stop_ and queries_ are atomic because the server thread and the test's thread both use them.
    std::atomic<bool> stop_ = false;
    std::atomic<int> queries_ = 0;
    // server_ is declared last, so every field serve() reads is built before the thread is.
    std::thread server_;
};

// lookUpName takes its deadline as an absolute CLOCK_MONOTONIC time in nanoseconds; this turns a
// span from now into one.
std::int64_t inFromNow(std::chrono::nanoseconds span) { return clockNanos(CLOCK_MONOTONIC) + span.count(); }

// A requester's connection as the endpoint watches it: gone when its other end closes.
struct Requester {
    // A socketpair plays the TCP connection: served is the endpoint's end, requester the far end a
    // test closes.
    UniqueFd served, requester;
    Requester() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        served = UniqueFd(ends[0]);
        requester = UniqueFd(ends[1]);
    }
    // The stop check is a nonblocking one-byte recv on served: 0 means the far end closed; a byte
    // (read away by the check) or no data gives false.
    RunStop stop() const {
        const int fd = served.get();
        return {fd, [fd] {
                    char byte = 0;
                    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
                    return got == 0;
                }};
    }
};

// A numeric address is itself, at the port, and no server is asked.
TEST(NameLookup, TakesANumericAddressAsItIs) {
    // A server that never answers, so any query sent to it would show in queries().
    const FakeDns server(FakeDns::Answers::never);
    struct Case {
        std::string host, shown;
        int family;
    };
    for (const Case& c : std::vector<Case>{{"192.0.2.1", "192.0.2.1:7", AF_INET},
                                           {"2001:db8::1", "[2001:db8::1]:7", AF_INET6},
                                           // Probed as the IPv4 address it maps.
                                           {"::ffff:192.0.2.1", "192.0.2.1:7", AF_INET}}) {
        // Port 7 is carried into the endpoint; {} gives no stop check.
        const NameLookup lookup = lookUpName(c.host, 7, inFromNow(5s), {}, server.where());
        ASSERT_TRUE(lookup.addresses.has_value()) << c.host;
        ASSERT_EQ(lookup.addresses->size(), 1u) << c.host;
        EXPECT_EQ(endpointText(lookup.addresses->front()), c.shown);
        EXPECT_EQ(lookup.addresses->front().family(), c.family) << c.host;
    }
    // No numeric case asked the server anything.
    EXPECT_EQ(server.queries(), 0);
}

// What the server answers, as the kinds a person acts on.
TEST(NameLookup, TellsTheServersAnswer) {
    {
        const FakeDns server(FakeDns::Answers::anAddress);
        const NameLookup lookup = lookUpName("echo.example", 9596, inFromNow(10s), {}, server.where());
        ASSERT_TRUE(lookup.addresses.has_value());
        ASSERT_EQ(lookup.addresses->size(), 1u);
        EXPECT_EQ(endpointText(lookup.addresses->front()), "192.0.2.10:9596");
        // took measures the lookup and is above zero even for a quick answer.
        EXPECT_GT(lookup.took, 0ns);
        EXPECT_GE(server.queries(), 1);
    }
    const std::pair<FakeDns::Answers, LookupFailure> failures[] = {
        {FakeDns::Answers::noSuchName, LookupFailure::noSuchName},
        {FakeDns::Answers::noAddress, LookupFailure::noAddress},
    };
    for (const auto& [answers, failure] : failures) {
        const FakeDns server(answers);
        const NameLookup lookup = lookUpName("echo.example", 9596, inFromNow(10s), {}, server.where());
        ASSERT_FALSE(lookup.addresses.has_value());
        EXPECT_EQ(lookup.addresses.error(), failure);
        // A definite answer from the server is not an abandonment.
        EXPECT_FALSE(lookup.abandoned);
    }
}

// A server that never answers: the lookup ends at its deadline, not the resolver's seconds later.
TEST(NameLookup, EndsAtItsDeadline) {
    const FakeDns server(FakeDns::Answers::never);
    const auto started = std::chrono::steady_clock::now();
    const NameLookup lookup = lookUpName("stalled.example", 9596, inFromNow(300ms), {}, server.where());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(lookup.addresses.has_value());
    EXPECT_EQ(lookup.addresses.error(), LookupFailure::timedOut);
    EXPECT_FALSE(lookup.abandoned);
    // The lookup ran at least to its 300ms deadline.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s) << "c-ares's own first retry comes after 5 s";
    EXPECT_GE(lookup.took, 300ms);
    EXPECT_GE(server.queries(), 1);
}

// A requester that leaves ends its lookup; one that only sends more bytes does not.
TEST(NameLookup, IsAbandonedWhenItsRequesterLeaves) {
    // Shared by both blocks; it never answers, so only the deadline or the requester can end each
    // lookup.
    const FakeDns server(FakeDns::Answers::never);
    {
        Requester requester;
        std::thread leaving([&] {
            std::this_thread::sleep_for(200ms);
            requester.requester = UniqueFd();
        });
        const auto started = std::chrono::steady_clock::now();
        // With a 20s deadline, only the requester closing at 200ms can end the lookup inside 5s.
        const NameLookup lookup = lookUpName("stalled.example", 9596, inFromNow(20s), requester.stop(), server.where());
        const auto took = std::chrono::steady_clock::now() - started;
        leaving.join();
        EXPECT_TRUE(lookup.abandoned);
        EXPECT_FALSE(lookup.addresses.has_value());
        EXPECT_LT(took, 5s) << "the lookup went on after its requester left";
    }
    {
        Requester requester;
        std::thread speaking([&] {
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(::send(requester.requester.get(), "more", 4, MSG_NOSIGNAL), 4);
        });
        // The bytes sent at 100ms must not end the lookup, which runs to its 600ms deadline.
        const NameLookup lookup = lookUpName("stalled.example", 9596, inFromNow(600ms), requester.stop(), server.where());
        speaking.join();
        EXPECT_FALSE(lookup.abandoned) << "bytes from a requester that stays are no stop";
        EXPECT_GE(lookup.took, 600ms);
    }
}

// /etc/hosts is read before any server is asked.
TEST(NameLookup, ReadsTheHostsFileFirst) {
    const FakeDns server(FakeDns::Answers::never);
    const NameLookup lookup = lookUpName("localhost", 9596, inFromNow(5s), {}, server.where());
    ASSERT_TRUE(lookup.addresses.has_value());
    bool loopback = false;
    // The hosts file may list localhost as IPv4, IPv6 or both; either loopback address passes.
    for (const Endpoint& address : *lookup.addresses) loopback |= ipText(address) == "127.0.0.1" || ipText(address) == "::1";
    EXPECT_TRUE(loopback);
    EXPECT_EQ(server.queries(), 0);
}

}  // namespace
}  // namespace ramblet
