// SPDX-License-Identifier: MIT
#include "msgcontrol.hpp"

#include <netinet/udp.h>

#include <cstring>

#include "controlmessages.hpp"
#include "netaddr.hpp"

namespace ramblet {

bool operator==(const ReplySource& a, const ReplySource& b) {
    if (a.family != b.family) return false;
    if (a.family == AF_INET) return a.v4.s_addr == b.v4.s_addr;
    return a.family == AF_UNSPEC || std::memcmp(&a.v6, &b.v6, sizeof a.v6) == 0;
}

namespace {

// The address the datagram was sent to, as a reply source. For IPv4 the kernel's "specific
// destination" already stands in for a broadcast or multicast destination, which can't be a
// source; for IPv6 a multicast destination leaves the choice to the system.
std::optional<ReplySource> replySourceOf(const ControlMessage& message, int socketFamily) {
    if (message.level == IPPROTO_IP && message.type == IP_PKTINFO) {
        const auto info = valueOf<in_pktinfo>(message);
        if (!info) return std::nullopt;
        if (info->ipi_spec_dst.s_addr == htonl(INADDR_ANY)) return ReplySource{};
        if (socketFamily == AF_INET6) return ReplySource{AF_INET6, {}, ipv4Mapped(info->ipi_spec_dst)};
        return ReplySource{AF_INET, info->ipi_spec_dst, {}};
    }
    if (message.level == IPPROTO_IPV6 && message.type == IPV6_PKTINFO) {
        const auto info = valueOf<in6_pktinfo>(message);
        // An IPv4 datagram on a dual-stack socket brings both; its IPv4 one has the specific
        // destination.
        if (info && !IN6_IS_ADDR_MULTICAST(&info->ipi6_addr) && !isIPv4Mapped(info->ipi6_addr))
            return ReplySource{AF_INET6, {}, info->ipi6_addr};
    }
    return std::nullopt;
}

}  // namespace

ReceivedControl decodeReceiveControl(const msghdr& message, int socketFamily) {
    ReceivedControl control;
    forEachControlMessage(message, [&](const ControlMessage& c) {
        if (c.level == IPPROTO_UDP && c.type == UDP_GRO) {
            if (const auto size = valueOf<int>(c); size && *size > 0) control.segmentSize = static_cast<std::size_t>(*size);
        } else if (c.level == SOL_SOCKET && c.type == SO_RXQ_OVFL) {
            control.hostDrops = valueOf<std::uint32_t>(c);
        } else if (const auto source = replySourceOf(c, socketFamily)) {
            // The IPv4 source, when there is one, wins: it is the only one that fits IPv4.
            if (control.source.family == AF_UNSPEC || c.level == IPPROTO_IP) control.source = *source;
        }
    });
    // Cut short, the destination that came may not be the whole story (an IPv4 datagram's
    // IPv6 message without its IPv4 one): let the kernel choose the source, as for an unknown family.
    if (controlTruncated(message)) control.source = ReplySource{};
    return control;
}

std::size_t encodeSendControl(SendControlBuffer& control, const ReplySource& source, std::uint16_t segmentSize) {
    std::size_t used = 0;
    const std::span<std::byte> buffer(control.bytes);
    if (source.family == AF_INET6) {
        in6_pktinfo info{};
        info.ipi6_addr = source.v6;
        appendControlMessage(buffer, used, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    } else if (source.family == AF_INET) {
        in_pktinfo info{};
        info.ipi_spec_dst = source.v4;
        appendControlMessage(buffer, used, IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    }
    if (segmentSize) appendControlMessage(buffer, used, IPPROTO_UDP, UDP_SEGMENT, &segmentSize, sizeof segmentSize);
    return used;
}

}  // namespace ramblet
