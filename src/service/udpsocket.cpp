// SPDX-License-Identifier: MIT
#include "udpsocket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>

#include "clock.hpp"
#include "sockopt.hpp"

namespace ramblet {

namespace {

bool canBind(int family, const Endpoint& address, bool dualStack) {
    const UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (dualStack && !setIntOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0)) return false;
    return ::bind(fd.get(), address.raw(), address.length) == 0;
}

// Replies leave as fast as they come, so the send queue needs less room than the receive one.
constexpr int sendBufferBytes = burstBufferBytes / 2;

}  // namespace

bool hostSupportsIPv4() { return canBind(AF_INET, ipv4Endpoint({htonl(INADDR_LOOPBACK)}, 0), false); }

bool hostSupportsIPv4Mapped() {
    return canBind(AF_INET6, ipv6Endpoint(ipv4Mapped({htonl(INADDR_LOOPBACK)}), 0), true);
}

std::expected<UniqueFd, OpError> listenUDP(std::uint16_t port) {
    const Endpoint listenAddr = ipv4Endpoint({htonl(INADDR_ANY)}, port);
    const auto failure = [&](std::string_view syscall) {
        return std::unexpected(OpError{"listen", std::nullopt, listenAddr, syscall, errno});
    };
    const bool dualStack = hostSupportsIPv4Mapped() || !hostSupportsIPv4();
    const int family = dualStack ? AF_INET6 : AF_INET;

    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return failure("socket");
    if (dualStack && !setIntOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0)) return failure("setsockopt");
    // Deliberately without SO_BROADCAST: no sender has a broadcast address, so a datagram that
    // names one is forged to make the reply reach a whole link, and the kernel then refuses the send.

    // Each datagram's destination comes with it, so that the reply can leave from that very
    // address. Without these the reply still goes out, from the system's choice of address.
    setIntOption(fd.get(), IPPROTO_IP, IP_PKTINFO, 1);
    if (dualStack) setIntOption(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    // The kernel's count of datagrams it dropped for a full receive queue comes with each one.
    setIntOption(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, 1);

    enlargeBuffers(fd.get(), burstBufferBytes, sendBufferBytes);

    const Endpoint wildcard = dualStack ? ipv6Endpoint(in6addr_any, port) : listenAddr;
    if (::bind(fd.get(), wildcard.raw(), wildcard.length) != 0) return failure("bind");
    return fd;
}

bool hasSegmentationOffload(int conn) { return intOption(conn, IPPROTO_UDP, UDP_SEGMENT).has_value(); }

bool enableReceiveOffload(int conn) { return setIntOption(conn, IPPROTO_UDP, UDP_GRO, 1); }

EchoSocket echoSocketFor(int conn) {
    EchoSocket socket;
    socket.fd = conn;
    socket.local.length = sizeof socket.local.storage;
    if (::getsockname(conn, socket.local.raw(), &socket.local.length) != 0) socket.local.length = 0;
    socket.port = portOf(socket.local);
    socket.segmentation = hasSegmentationOffload(conn);
    return socket;
}

bool setReceiveTimeout(int conn, std::int64_t nanos) {
    const timeval timeout = timevalOf(nanos);
    return ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

}  // namespace ramblet
