// SPDX-License-Identifier: MIT
// The pieces a datagram passes on its way back: the loop guard, the control messages, and the
// planner that groups replies into sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/udp.h>

#include <cstring>
#include <string>
#include <vector>

#include "controlmessages.hpp"
#include "harness.hpp"
#include "loopguard.hpp"
#include "msgcontrol.hpp"
#include "replyplan.hpp"

namespace ramblet {
namespace {

// The argument order is address then port, the reverse of the harness calls they wrap.
Endpoint v4(const char* address, std::uint16_t port) { return test::loopback4(port, address); }
Endpoint v6(const char* address, std::uint16_t port) { return test::loopback6(port, address); }

// refusalReason is given the server's own port, 9596. Source ports 0 through 1023 and 9596 itself
// are refused, while 1024 and above pass. IPv4 multicast peers, their IPv4-mapped form and IPv6
// multicast peers are refused at any port. Unicast peers, mapped or not, pass at port 5000.
TEST(LoopGuard, RefusesSourcesThatCouldAnswerBackOrReachAGroup) {
    struct Case {
        Endpoint peer;
        bool refused;
    };
    const Case cases[] = {
        {v4("192.0.2.1", 0), true},           {v4("192.0.2.1", 7), true},
        {v4("192.0.2.1", 1023), true},        {v4("192.0.2.1", 9596), true},
        {v4("192.0.2.1", 1024), false},       {v4("192.0.2.1", 50000), false},
        {v4("224.0.0.1", 5000), true},        {v4("239.255.255.250", 5000), true},
        {v6("::ffff:224.0.0.251", 5000), true}, {v6("ff02::1", 5000), true},
        {v6("::ffff:192.0.2.1", 5000), false}, {v6("2001:db8::1", 5000), false},
    };
    // Only whether a reason is given is checked, not its words.
    for (const Case& c : cases)
        EXPECT_EQ(refusalReason(c.peer, 9596) != nullptr, c.refused) << endpointText(c.peer);
}

// A received message with the given control messages, as the kernel would fill it in.
struct ControlBuilder {
    // Aligned for cmsghdr so the headers can be read in place. 512 bytes is room for the few
    // messages each case adds.
    alignas(cmsghdr) std::byte bytes[512]{};
    // Count of bytes written so far, which becomes msg_controllen.
    std::size_t used = 0;
    template <class T>
    void add(int level, int type, const T& value) {
        // Appends one header with the value's bytes and advances used.
        appendControlMessage(bytes, used, level, type, &value, sizeof value);
    }
    msghdr message() {
        // Only the control fields are set, so msg_flags stays zero unless a test sets it.
        msghdr m{};
        m.msg_control = bytes;
        m.msg_controllen = used;
        return m;
    }
};

in_addr ip4(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address;
}
in6_addr ip6(const char* text) {
    in6_addr address{};
    ::inet_pton(AF_INET6, text, &address);
    return address;
}
std::string sourceText(const ReplySource& source) {
    // "system" is left in place when the source has neither family, meaning no source is chosen.
    char text[INET6_ADDRSTRLEN] = "system";
    if (source.family == AF_INET) ::inet_ntop(AF_INET, &source.v4, text, sizeof text);
    if (source.family == AF_INET6) ::inet_ntop(AF_INET6, &source.v6, text, sizeof text);
    return text;
}

// On a dual-stack socket an IPv4 datagram brings both messages. The expected source comes from
// IP_PKTINFO's ipi_spec_dst in IPv4-mapped form, not from the IPV6_PKTINFO address. A zero
// spec_dst, a multicast destination or no messages at all leave the choice to the system.
TEST(ControlMessages, ReceivedDestinationBecomesTheReplySource) {
    in_pktinfo info4{};
    info4.ipi_spec_dst = ip4("127.0.0.2");
    in6_pktinfo mapped6{};
    mapped6.ipi6_addr = ip6("::ffff:127.255.255.255");
    in6_pktinfo second6{};
    second6.ipi6_addr = ip6("fd00:5::7");
    in6_pktinfo group6{};
    group6.ipi6_addr = ip6("ff02::1");
    // All zero: an IPv4 arrival with no specific destination.
    in_pktinfo any4{};

    struct Case {
        const char* name;
        int socketFamily;
        std::vector<std::pair<int, const void*>> messages;  // IP_PKTINFO or IPV6_PKTINFO
        std::string expected;
    };
    const Case cases[] = {
        {"IPv4 socket", AF_INET, {{IP_PKTINFO, &info4}}, "127.0.0.2"},
        {"IPv4 on a dual-stack socket", AF_INET6, {{IPV6_PKTINFO, &mapped6}, {IP_PKTINFO, &info4}}, "::ffff:127.0.0.2"},
        {"IPv4 with no specific destination", AF_INET6, {{IPV6_PKTINFO, &mapped6}, {IP_PKTINFO, &any4}}, "system"},
        {"second IPv6 address", AF_INET6, {{IPV6_PKTINFO, &second6}}, "fd00:5::7"},
        {"IPv6 multicast", AF_INET6, {{IPV6_PKTINFO, &group6}}, "system"},
        {"nothing said", AF_INET6, {}, "system"},
    };
    for (const Case& c : cases) {
        ControlBuilder builder;
        // The table holds untyped pointers, and the message type says which struct to copy in.
        for (const auto& [type, value] : c.messages) {
            if (type == IP_PKTINFO)
                builder.add(IPPROTO_IP, IP_PKTINFO, *static_cast<const in_pktinfo*>(value));
            else
                builder.add(IPPROTO_IPV6, IPV6_PKTINFO, *static_cast<const in6_pktinfo*>(value));
        }
        const msghdr m = builder.message();
        EXPECT_EQ(sourceText(decodeReceiveControl(m, c.socketFamily).source), c.expected) << c.name;
    }
}

TEST(ControlMessages, CoalescedSizeAndHostDropsAreRead) {
    ControlBuilder builder;
    // UDP_GRO is added as an int and SO_RXQ_OVFL as a 32-bit count, and the decoder must report
    // 1400 and 17. With no messages, both read as zero.
    builder.add(IPPROTO_UDP, UDP_GRO, 1400);
    builder.add(SOL_SOCKET, SO_RXQ_OVFL, std::uint32_t{17});
    const msghdr m = builder.message();
    const ReceivedControl control = decodeReceiveControl(m, AF_INET6);
    EXPECT_EQ(control.segmentSize, 1400u);
    EXPECT_EQ(control.hostDrops, 17u);

    ControlBuilder none;
    const msghdr plain = none.message();
    EXPECT_EQ(decodeReceiveControl(plain, AF_INET6).segmentSize, 0u);
    EXPECT_FALSE(decodeReceiveControl(plain, AF_INET6).hostDrops);
}

// The kernel is trusted, but a length that does not add up is never read past, and a list the
// kernel had to cut short gives no reply source: the system then picks one.
TEST(ControlMessages, ShortOrCutMessagesAreNotTrusted) {
    in6_pktinfo second6{};
    second6.ipi6_addr = ip6("fd00:5::7");
    const std::uint16_t tooShort = 7;

    ControlBuilder shortInfo;  // claims to be IPV6_PKTINFO, holds 2 bytes
    shortInfo.add(IPPROTO_IPV6, IPV6_PKTINFO, tooShort);
    shortInfo.add(IPPROTO_UDP, UDP_GRO, 1200);
    msghdr m = shortInfo.message();
    ReceivedControl got = decodeReceiveControl(m, AF_INET6);
    EXPECT_EQ(sourceText(got.source), "system");
    EXPECT_EQ(got.segmentSize, 1200u) << "the walk goes on past a short message";

    ControlBuilder overlong;  // the header claims more than the buffer holds
    overlong.add(IPPROTO_IPV6, IPV6_PKTINFO, second6);
    m = overlong.message();
    // CMSG_LEN of the payload minus 4 leaves the header whole but cuts into the in6_pktinfo value,
    // so the decoder must not use it.
    m.msg_controllen = CMSG_LEN(sizeof second6) - 4;
    EXPECT_EQ(sourceText(decodeReceiveControl(m, AF_INET6).source), "system");

    ControlBuilder cut;
    cut.add(IPPROTO_IPV6, IPV6_PKTINFO, second6);
    m = cut.message();
    // The same bytes decode normally first, so the change below comes only from the flag.
    EXPECT_EQ(sourceText(decodeReceiveControl(m, AF_INET6).source), "fd00:5::7");
    // MSG_CTRUNC marks control data the kernel had to drop.
    m.msg_flags = MSG_CTRUNC;
    EXPECT_EQ(sourceText(decodeReceiveControl(m, AF_INET6).source), "system");
}

// encodeSendControl returns the length it wrote. A zero segment size adds no UDP_SEGMENT message,
// and an empty source adds no pktinfo. When both appear, pktinfo comes first.
TEST(ControlMessages, SendControlCarriesSourceAndSegmentSize) {
    struct Case {
        ReplySource source;
        std::uint16_t segmentSize;
        std::vector<std::pair<int, int>> expected;  // level, type, in order
    };
    const Case cases[] = {
        {{}, 0, {}},
        {{}, 1400, {{IPPROTO_UDP, UDP_SEGMENT}}},
        {{AF_INET, ip4("127.0.0.2"), {}}, 0, {{IPPROTO_IP, IP_PKTINFO}}},
        {{AF_INET6, {}, ip6("::1")}, 64, {{IPPROTO_IPV6, IPV6_PKTINFO}, {IPPROTO_UDP, UDP_SEGMENT}}},
    };
    for (const Case& c : cases) {
        SendControlBuffer control;
        msghdr m{};
        m.msg_control = control.bytes;
        m.msg_controllen = encodeSendControl(control, c.source, c.segmentSize);
        std::vector<std::pair<int, int>> seen;
        // Read with the system's own macros, not the walker that shares the writer's idea of the layout.
        for (cmsghdr* h = m.msg_controllen ? CMSG_FIRSTHDR(&m) : nullptr; h; h = CMSG_NXTHDR(&m, h)) {
            seen.emplace_back(h->cmsg_level, h->cmsg_type);
            if (h->cmsg_type == UDP_SEGMENT) {
                std::uint16_t size;
                std::memcpy(&size, CMSG_DATA(h), sizeof size);
                // The segment size is checked by value as well as by presence.
                EXPECT_EQ(size, c.segmentSize);
            }
            if (h->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(h), sizeof info);
                // Only the IPv6 source address is compared, byte for byte.
                EXPECT_EQ(std::memcmp(&info.ipi6_addr, &c.source.v6, sizeof info.ipi6_addr), 0);
            }
        }
        EXPECT_EQ(seen, c.expected);
    }
}

// The planner sees datagrams by their peer, their reply source and their size; it says how many
// datagrams and bytes each send carries.
struct Datagram {
    int peer;    // index into the peers below
    int source;  // index into the sources below
    std::size_t size;
};
// A send as the planner shaped it: how many datagrams it carries and their total bytes, compared
// by value.
struct RunShape {
    unsigned datagrams;
    std::size_t bytes;
    bool operator==(const RunShape&) const = default;
};
// Prints a run as datagrams/bytes in failure messages.
std::ostream& operator<<(std::ostream& out, const RunShape& run) { return out << run.datagrams << "/" << run.bytes; }

// Builds one Reply per Datagram, runs planReplies, and checks each run against its own iov slice
// before returning the shapes. Peers 0 and 1 differ only in port. Source 1 is a specific
// IPv4-mapped address, and source 0 names no family.
std::vector<RunShape> plan(const std::vector<Datagram>& datagrams, bool segmentation = true) {
    static const Endpoint peers[] = {v6("::ffff:192.0.2.1", 4000), v6("::ffff:192.0.2.1", 4001),
                                     v6("2001:db8::1", 4000), v6("::ffff:32.1.13.184", 4000)};
    static const ReplySource sources[] = {{}, {AF_INET6, {}, ip6("::ffff:127.0.0.2")}};
    // One 16 MiB buffer is shared across calls and holds the largest case, two 65507-byte
    // datagrams plus gaps.
    static std::vector<std::byte> payload(1 << 24);
    std::vector<Reply> replies;
    std::size_t offset = 0;
    for (const Datagram& d : datagrams) {
        replies.push_back({&peers[d.peer], &sources[d.source], payload.data() + offset, d.size});
        // The one-byte gap keeps each reply out of reach of its neighbour's iov entry.
        offset += d.size + 1;  // not adjacent: each datagram a buffer of its own
    }
    ReplyPlan result;
    planReplies(replies, segmentation, result);
    std::vector<RunShape> shapes;
    for (const SendRun& run : result.runs) {
        shapes.push_back({run.datagrams, run.bytes});
        std::size_t iovBytes = 0;
        for (std::size_t i = run.firstIov; i < run.firstIov + run.iovCount; ++i) iovBytes += result.iov[i].iov_len;
        // The iov entries a run names must add up to the bytes it reports.
        EXPECT_EQ(iovBytes, run.bytes) << "the run's payload is what it says";
        // A run's segment size is the size of its first reply.
        EXPECT_EQ(run.segmentSize, replies[run.firstReply].size);
    }
    return shapes;
}

// count copies of one datagram, joined with + to write rows compactly.
std::vector<Datagram> same(std::size_t count, std::size_t size, int peer = 0, int source = 0) {
    return std::vector<Datagram>(count, Datagram{peer, source, size});
}
std::vector<Datagram> operator+(std::vector<Datagram> a, const std::vector<Datagram>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ReplyPlan, GroupsWhatTheKernelCanCutApartAgain) {
    struct Case {
        const char* name;
        std::vector<Datagram> datagrams;
        std::vector<RunShape> runs;
    };
    // A run holds at most 64 datagrams, so 65 become 64 and 1. It also holds at most 65507 bytes:
    // 59*1100+607 = 65507 fits in one run, but with 608 the total is 65508, so the last datagram
    // goes alone. A shorter datagram may end a run (3*100+40 = 340) but not continue it, and a
    // larger one starts a new run. Empty datagrams are never grouped, and a change of peer, port
    // or reply source ends the run.
    const Case cases[] = {
        {"1-byte datagrams", same(3, 1), {{3, 3}}},
        {"exactly 64 segments", same(64, 10), {{64, 640}}},
        {"65 segments", same(65, 10), {{64, 640}, {1, 10}}},
        {"exactly 65507 bytes", same(59, 1100) + same(1, 607), {{60, 65507}}},
        {"65508 bytes", same(59, 1100) + same(1, 608), {{59, 64900}, {1, 608}}},
        {"two datagrams of the largest size", same(2, 65507), {{1, 65507}, {1, 65507}}},
        {"a short last segment ends the run", same(3, 100) + same(1, 40) + same(2, 100), {{4, 340}, {2, 200}}},
        {"a larger one starts a new run", same(2, 100) + same(1, 200), {{2, 200}, {1, 200}}},
        {"zero-length datagrams go alone", same(1, 0) + same(1, 0) + same(2, 5), {{1, 0}, {1, 0}, {2, 10}}},
        {"zero-length after a run", same(2, 5) + same(1, 0), {{2, 10}, {1, 0}}},
        {"interleaved peers", same(1, 10, 0) + same(1, 10, 1) + same(1, 10, 0), {{1, 10}, {1, 10}, {1, 10}}},
        {"a change of reply source", same(2, 10, 0, 0) + same(2, 10, 0, 1), {{2, 20}, {2, 20}}},
        {"IPv4-mapped next to IPv6", same(2, 10, 3) + same(2, 10, 2), {{2, 20}, {2, 20}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan(c.datagrams), c.runs) << c.name;
}

TEST(ReplyPlan, WithoutSegmentationEveryDatagramIsASendOfItsOwn) {
    // Three equal datagrams that would otherwise share one run go as three sends.
    EXPECT_EQ(plan(same(3, 100), false), (std::vector<RunShape>{{1, 100}, {1, 100}, {1, 100}}));
}

TEST(ReplyPlan, AdjacentPiecesOfOneBufferShareOneIovEntry) {
    // Three replies lying back to back in one buffer make one run of 100+100+50 = 250 bytes. Their
    // pieces must be joined into a single iov entry starting at the buffer.
    std::vector<std::byte> buffer(250);
    const Endpoint peer = v4("192.0.2.1", 4000);
    const ReplySource source;
    const std::vector<Reply> replies = {{&peer, &source, buffer.data(), 100},
                                        {&peer, &source, buffer.data() + 100, 100},
                                        {&peer, &source, buffer.data() + 200, 50}};
    ReplyPlan result;
    planReplies(replies, true, result);
    ASSERT_EQ(result.runs.size(), 1u);
    EXPECT_EQ(result.runs[0].iovCount, 1u);
    EXPECT_EQ(result.iov[0].iov_base, buffer.data());
    EXPECT_EQ(result.iov[0].iov_len, 250u);
}

}  // namespace
}  // namespace ramblet
