#include "echo.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "log.hpp"

namespace ramblet {

stats statsData;

namespace {

// The local address a reply leaves from; AF_UNSPEC leaves the choice to the system.
struct ReplySource {
    int family = AF_UNSPEC;
    in_addr v4{};
    in6_addr v6{};
};

constexpr std::size_t controlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

in6_addr mapped(in_addr v4) {
    in6_addr v6{};
    v6.s6_addr[10] = v6.s6_addr[11] = 0xff;
    std::memcpy(v6.s6_addr + 12, &v4, sizeof v4);
    return v6;
}

// The address the datagram was sent to, as a reply source. For IPv4 the kernel's "specific
// destination" already stands in for a broadcast or multicast destination, which can't be a
// source; for IPv6 a multicast destination leaves the choice to the system.
ReplySource replySourceOf(const msghdr& message, int socketFamily) {
    ReplySource source;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            if (info.ipi_spec_dst.s_addr == htonl(INADDR_ANY)) return {};
            if (socketFamily == AF_INET6) return {AF_INET6, {}, mapped(info.ipi_spec_dst)};
            return {AF_INET, info.ipi_spec_dst, {}};
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            if (!IN6_IS_ADDR_MULTICAST(&info.ipi6_addr) && !isIPv4Mapped(info.ipi6_addr))
                source = {AF_INET6, {}, info.ipi6_addr};
        }
    }
    return source;
}

// Fills `control` with the reply's source address; returns the length used.
std::size_t writeSourceControl(std::byte* control, const ReplySource& source) {
    if (source.family == AF_UNSPEC) return 0;
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = controlSize;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (source.family == AF_INET6) {
        in6_pktinfo info{};
        info.ipi6_addr = source.v6;
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        return CMSG_SPACE(sizeof info);
    }
    in_pktinfo info{};
    info.ipi_spec_dst = source.v4;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
}

std::int64_t wallClockNanos() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void countReceived(std::int64_t packets, std::int64_t bytes) {
    statsData.packetsReceived.fetch_add(packets, std::memory_order_relaxed);
    statsData.bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
    statsData.lastReceived.store(wallClockNanos(), std::memory_order_relaxed);
}

}  // namespace

EchoSocket echoSocketFor(int conn) {
    EchoSocket socket;
    socket.fd = conn;
    socket.local.length = sizeof socket.local.storage;
    if (::getsockname(conn, socket.local.raw(), &socket.local.length) != 0) socket.local.length = 0;
    socket.port = portOf(socket.local);
    return socket;
}

const char* refusalReason(std::uint16_t sourcePort, std::uint16_t ownPort) {
    if (sourcePort == 0) return "source port 0 cannot be answered";
    if (sourcePort < 1024) return "source ports below 1024 belong to services that may answer back";
    if (sourcePort == ownPort) return "source port is this service's own port";
    return nullptr;
}

void serveNext(const EchoSocket& socket, std::span<std::byte> buffer) {
    Endpoint peer;
    alignas(cmsghdr) std::byte control[controlSize];
    iovec payload{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = peer.raw();
    message.msg_namelen = sizeof peer.storage;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    const ssize_t n = ::recvmsg(socket.fd, &message, 0);
    if (n < 0) {
        if (errno == EINTR) return;  // not a failure: the wait was only interrupted
        infoLog("Error reading from UDP: %v", OpError{"read", socket.local, std::nullopt, "recvfrom", errno});
        return;
    }
    peer.length = message.msg_namelen;
    countReceived(1, n);

    const std::uint16_t peerPort = portOf(peer);
    if (const char* reason = refusalReason(peerPort, socket.port)) {
        debugLog("Received from %s (source port: %d) - %d bytes, not responding: %s", peer, peerPort, n, reason);
        return;
    }
    debugLog("Received from %s (source port: %d) - %d bytes, responding...", peer, peerPort, n);

    payload.iov_len = static_cast<std::size_t>(n);
    message.msg_namelen = peer.length;
    message.msg_controllen = writeSourceControl(control, replySourceOf(message, socket.local.family()));
    if (message.msg_controllen == 0) message.msg_control = nullptr;
    message.msg_flags = 0;
    if (::sendmsg(socket.fd, &message, 0) < 0) {
        debugLog("Failed to send response to %s: %v", peer, OpError{"write", socket.local, peer, "sendto", errno});
        return;
    }
    debugLog("Response sent to %s (source port: %d)", peer, peerPort);
}

void handleUDP(int conn) {
    const EchoSocket socket = echoSocketFor(conn);
    const auto buffer = std::make_unique<std::byte[]>(maxDatagramSize);
    for (;;) serveNext(socket, {buffer.get(), maxDatagramSize});
}

}  // namespace ramblet
