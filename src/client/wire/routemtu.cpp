// SPDX-License-Identifier: MIT
#include "routemtu.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <span>

#include "fd.hpp"
#include "sockopt.hpp"

namespace ramblet {

namespace {

// The address bytes of an endpoint of either family.
std::span<const std::byte> addressBytes(const Endpoint& endpoint) {
    // Any family other than AF_INET is read as IPv6, so the span is 4 or 16 bytes.
    if (endpoint.family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&endpoint.storage);
        return std::as_bytes(std::span(&v4->sin_addr, 1));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.storage);
    return std::as_bytes(std::span(&v6->sin6_addr, 1));
}

// True for the wildcard address (all zero bytes), which gives the kernel no real source to route
// from.
bool unspecified(std::span<const std::byte> address) {
    for (const std::byte b : address)
        if (b != std::byte{0}) return false;
    return true;
}

// A route query: "ip route get TO [from SOURCE] [oif INDEX]".
struct RouteRequest {
    nlmsghdr header;
    rtmsg route;
    // Room for the most addAttribute ever writes here: two addresses of up to 16 bytes
    // (destination and source) and one int interface index.
    alignas(NLMSG_ALIGNTO) std::byte attributes[RTA_SPACE(sizeof(in6_addr)) * 2 + RTA_SPACE(sizeof(int))];
};

void addAttribute(RouteRequest& request, unsigned short type, std::span<const std::byte> value) {
    // Each attribute goes at the aligned end of the message so far. For IPv4, nlmsg_len starts at
    // 28 (16-byte nlmsghdr plus 12-byte rtmsg), and RTA_DST adds RTA_LENGTH(4) = 8, giving 36.
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<std::byte*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(value.size()));
    std::memcpy(RTA_DATA(attribute), value.data(), value.size());
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// The index of the interface the kernel would send a datagram from `from` to `to` by.
std::optional<int> routeInterface(const Endpoint& to, const std::optional<Endpoint>& from, std::optional<int> boundTo) {
    const UniqueFd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!netlink) return std::nullopt;
    // The kernel answers a route query at once; the bound is against the unforeseen.
    const timeval patience{1, 0};
    ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    // A fixed sequence number, checked in the answer so that other messages on the socket are
    // skipped.
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(to.family());
    const std::span<const std::byte> destination = addressBytes(to);
    // A full-length prefix (32 or 128 bits) asks for the route to this one host.
    request.route.rtm_dst_len = static_cast<unsigned char>(destination.size() * 8);
    addAttribute(request, RTA_DST, destination);
    // The source is sent only when it has the target's family and is not the wildcard. Otherwise
    // the kernel picks the source itself.
    if (from && from->family() == to.family() && !unspecified(addressBytes(*from))) {
        request.route.rtm_src_len = request.route.rtm_dst_len;
        addAttribute(request, RTA_SRC, addressBytes(*from));
    }
    // The interface index goes as the raw bytes of an int, which is what RTA_OIF holds.
    if (boundTo) addAttribute(request, RTA_OIF, std::as_bytes(std::span(&*boundTo, 1)));
    if (::send(netlink.get(), &request, request.header.nlmsg_len, 0) < 0) return std::nullopt;

    alignas(nlmsghdr) std::byte answer[8192];
    const ssize_t got = ::recv(netlink.get(), answer, sizeof answer, 0);
    // An error, or no answer within the one-second timeout, gives no interface.
    if (got <= 0) return std::nullopt;
    auto length = static_cast<unsigned int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
        // When the kernel has no route it sends an error message rather than RTM_NEWROUTE, so the
        // loop ends without a result.
        if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_seq != request.header.nlmsg_seq) continue;
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
        auto remaining = static_cast<unsigned int>(RTM_PAYLOAD(message));
        for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
            // The first RTA_OIF attribute holding a whole int is taken. It is copied out with
            // memcpy rather than read through a cast pointer.
            if (attribute->rta_type != RTA_OIF || RTA_PAYLOAD(attribute) < sizeof(int)) continue;
            int index = 0;
            std::memcpy(&index, RTA_DATA(attribute), sizeof index);
            return index;
        }
    }
    return std::nullopt;  // an error message: no route
}

}  // namespace

std::optional<int> pathMtu(int fd, int family) {
    return family == AF_INET ? intOption(fd, IPPROTO_IP, IP_MTU) : intOption(fd, IPPROTO_IPV6, IPV6_MTU);
}

std::optional<int> outgoingInterfaceMtu(int fd, const Endpoint& to) {
    std::optional<int> index;
    // A link-local peer names its interface.
    if (to.family() == AF_INET6) {
        if (const auto scope = reinterpret_cast<const sockaddr_in6*>(&to.storage)->sin6_scope_id)
            index = static_cast<int>(scope);
    }
    if (!index) {
        Endpoint local;
        local.length = sizeof local.storage;
        const bool named = ::getsockname(fd, local.raw(), &local.length) == 0;
        std::optional<int> bound = intOption(fd, SOL_SOCKET, SO_BINDTOIFINDEX);
        // An index of 0 means the socket is bound to no interface. Dropping it keeps RTA_OIF out
        // of the query.
        if (bound == 0) bound.reset();
        index = routeInterface(to, named ? std::optional(local) : std::nullopt, bound);
    }
    if (!index) return std::nullopt;
    ifreq request{};
    // SIOCGIFMTU looks the interface up by name, so the index is turned into a name first.
    if (!::if_indextoname(static_cast<unsigned>(*index), request.ifr_name)) return std::nullopt;
    if (::ioctl(fd, SIOCGIFMTU, &request) != 0) return std::nullopt;
    return request.ifr_mtu;
}

}  // namespace ramblet
