// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <netinet/udp.h>

#include <cstring>
#include <string>
#include <vector>

#include "addresses.hpp"
#include "controlmessages.hpp"
#include "msgcontrol.hpp"

namespace ramblet {
namespace {

using test::ip4;
using test::ip6;

// A received message with the given control messages, as the kernel would fill it in.
struct ControlBuilder {
    // Aligned as a cmsghdr so the standard control-message layout can be walked from the start;
    // 512 bytes is room for the few messages each test adds.
    alignas(cmsghdr) std::byte bytes[512]{};
    // The number of bytes written so far; appendControlMessage advances it past each message it
    // adds.
    std::size_t used = 0;
    template <class T>
    void add(int level, int type, const T& value) {
        // The payload length is sizeof(T), so passing a small type makes a message shorter than
        // its type code expects.
        appendControlMessage(bytes, used, level, type, &value, sizeof value);
    }
    // Only the control fields are set, and msg_flags stays zero, so the list is not marked as cut
    // short.
    msghdr message() {
        msghdr m{};
        m.msg_control = bytes;
        m.msg_controllen = used;
        return m;
    }
};

// "system" stands for a source with neither family, which means no reply source was chosen.
std::string sourceText(const ReplySource& source) {
    char text[INET6_ADDRSTRLEN] = "system";
    if (source.family == AF_INET) ::inet_ntop(AF_INET, &source.v4, text, sizeof text);
    if (source.family == AF_INET6) ::inet_ntop(AF_INET6, &source.v6, text, sizeof text);
    return text;
}

TEST(ControlMessages, ReceivedDestinationBecomesTheReplySource) {
    in_pktinfo info4{};
    info4.ipi_spec_dst = ip4("127.0.0.2");
    in6_pktinfo mapped6{};
    mapped6.ipi6_addr = ip6("::ffff:127.255.255.255");
    in6_pktinfo second6{};
    second6.ipi6_addr = ip6("fd00:5::7");
    in6_pktinfo group6{};
    group6.ipi6_addr = ip6("ff02::1");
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
        // The type code says how the stored pointer is cast back, so each entry's code must match
        // the object it points to.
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

// UDP_GRO carries the coalesced segment size as an int, and SO_RXQ_OVFL carries the host's drop
// counter as a 32-bit value.
TEST(ControlMessages, CoalescedSizeAndHostDropsAreRead) {
    ControlBuilder builder;
    builder.add(IPPROTO_UDP, UDP_GRO, 1400);
    builder.add(SOL_SOCKET, SO_RXQ_OVFL, std::uint32_t{17});
    const msghdr m = builder.message();
    const ReceivedControl control = decodeReceiveControl(m, AF_INET6);
    EXPECT_EQ(control.segmentSize, 1400u);
    EXPECT_EQ(control.hostDrops, 17u);

    ControlBuilder none;
    const msghdr plain = none.message();
    // With no control messages, the segment size is 0 and hostDrops tests false.
    EXPECT_EQ(decodeReceiveControl(plain, AF_INET6).segmentSize, 0u);
    EXPECT_FALSE(decodeReceiveControl(plain, AF_INET6).hostDrops);
}

// The kernel is trusted, but a length that does not add up is never read past, and a list the
// kernel had to cut short gives no reply source: the system then picks one.
TEST(ControlMessages, ShortOrCutMessagesAreNotTrusted) {
    in6_pktinfo second6{};
    second6.ipi6_addr = ip6("fd00:5::7");
    const std::uint16_t tooShort = 7;

    // The 2-byte payload under the IPV6_PKTINFO code is skipped rather than read as an
    // in6_pktinfo, and the walk still reaches the UDP_GRO after it.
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
    // The buffer length is cut 4 bytes below the message's own claimed length, so the header says
    // more than the buffer holds.
    m.msg_controllen = CMSG_LEN(sizeof second6) - 4;
    EXPECT_EQ(sourceText(decodeReceiveControl(m, AF_INET6).source), "system");

    ControlBuilder cut;
    cut.add(IPPROTO_IPV6, IPV6_PKTINFO, second6);
    m = cut.message();
    EXPECT_EQ(sourceText(decodeReceiveControl(m, AF_INET6).source), "fd00:5::7");
    // The same bytes that gave fd00:5::7 above give no source once the list is flagged as cut
    // short.
    m.msg_flags = MSG_CTRUNC;
    EXPECT_EQ(sourceText(decodeReceiveControl(m, AF_INET6).source), "system");
}

// Rows show nothing encoded for an empty source and a zero size, and when both are present the
// packet-info message comes before UDP_SEGMENT.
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
        // The encoder returns the bytes it used, and 0 means there is no control data.
        m.msg_controllen = encodeSendControl(control, c.source, c.segmentSize);
        std::vector<std::pair<int, int>> seen;
        // Read with the system's own macros, not the walker that shares the writer's idea of the layout.
        for (cmsghdr* h = m.msg_controllen ? CMSG_FIRSTHDR(&m) : nullptr; h; h = CMSG_NXTHDR(&m, h)) {
            seen.emplace_back(h->cmsg_level, h->cmsg_type);
            if (h->cmsg_type == UDP_SEGMENT) {
                std::uint16_t size;
                // memcpy reads the payload without assuming it is aligned for the target type.
                std::memcpy(&size, CMSG_DATA(h), sizeof size);
                EXPECT_EQ(size, c.segmentSize);
            }
            if (h->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(h), sizeof info);
                // Only the IPv6 source's address is compared; the IPv4 row checks just the level
                // and type.
                EXPECT_EQ(std::memcmp(&info.ipi6_addr, &c.source.v6, sizeof info.ipi6_addr), 0);
            }
        }
        EXPECT_EQ(seen, c.expected);
    }
}

}  // namespace
}  // namespace ramblet
