// SPDX-License-Identifier: MIT
#include "msgcontrol.hpp"

#include <netinet/udp.h>

#include <cstring>

#include "netaddr.hpp"

namespace ramblet {

bool operator==(const ReplySource& a, const ReplySource& b) {
    if (a.family != b.family) return false;
    if (a.family == AF_INET) return a.v4.s_addr == b.v4.s_addr;
    return a.family == AF_UNSPEC || std::memcmp(&a.v6, &b.v6, sizeof a.v6) == 0;
}

namespace {

template <class T>
T payloadOf(const cmsghdr* header) {
    T value;
    std::memcpy(&value, CMSG_DATA(header), sizeof value);
    return value;
}

// The address the datagram was sent to, as a reply source. For IPv4 the kernel's "specific
// destination" already stands in for a broadcast or multicast destination, which can't be a
// source; for IPv6 a multicast destination leaves the choice to the system.
std::optional<ReplySource> replySourceOf(const cmsghdr* header, int socketFamily) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
        const auto info = payloadOf<in_pktinfo>(header);
        if (info.ipi_spec_dst.s_addr == htonl(INADDR_ANY)) return ReplySource{};
        if (socketFamily == AF_INET6) return ReplySource{AF_INET6, {}, ipv4Mapped(info.ipi_spec_dst)};
        return ReplySource{AF_INET, info.ipi_spec_dst, {}};
    }
    if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
        const auto info = payloadOf<in6_pktinfo>(header);
        // An IPv4 datagram on a dual-stack socket brings both; its IPv4 one has the specific
        // destination.
        if (!IN6_IS_ADDR_MULTICAST(&info.ipi6_addr) && !isIPv4Mapped(info.ipi6_addr))
            return ReplySource{AF_INET6, {}, info.ipi6_addr};
    }
    return std::nullopt;
}

void append(SendControlBuffer& control, std::size_t& used, int level, int type, const void* data, std::size_t size) {
    auto* header = reinterpret_cast<cmsghdr*>(control.bytes + used);
    header->cmsg_level = level;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(header), data, size);
    used += CMSG_SPACE(size);
}

}  // namespace

ReceivedControl decodeReceiveControl(const msghdr& message, int socketFamily) {
    ReceivedControl control;
    auto& m = const_cast<msghdr&>(message);  // CMSG_NXTHDR only reads, but is declared mutable
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            const int size = payloadOf<int>(c);
            control.segmentSize = size > 0 ? static_cast<std::size_t>(size) : 0;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            control.hostDrops = payloadOf<std::uint32_t>(c);
        } else if (const auto source = replySourceOf(c, socketFamily)) {
            // The IPv4 source, when there is one, wins: it is the only one that fits IPv4.
            if (control.source.family == AF_UNSPEC || c->cmsg_level == IPPROTO_IP) control.source = *source;
        }
    }
    return control;
}

std::size_t encodeSendControl(SendControlBuffer& control, const ReplySource& source, std::uint16_t segmentSize) {
    std::size_t used = 0;
    if (source.family == AF_INET6) {
        in6_pktinfo info{};
        info.ipi6_addr = source.v6;
        append(control, used, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    } else if (source.family == AF_INET) {
        in_pktinfo info{};
        info.ipi_spec_dst = source.v4;
        append(control, used, IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    }
    if (segmentSize) append(control, used, IPPROTO_UDP, UDP_SEGMENT, &segmentSize, sizeof segmentSize);
    return used;
}

}  // namespace ramblet
