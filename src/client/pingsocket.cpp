// SPDX-License-Identifier: MIT
#include "pingsocket.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "clock.hpp"
#include "interrupt.hpp"
#include "errnotext.hpp"
#include "probe.hpp"

namespace ramblet {

// Asks the resolver for UDP addresses with the port given as a number (AI_NUMERICSERV, so no
// service name lookup), then keeps the IPv4 and IPv6 results in the order the resolver gave them;
// an empty result is turned into an error rather than an empty list.
std::expected<std::vector<Endpoint>, std::string> resolveTarget(const PingTarget& target, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    const int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
    // EAI_SYSTEM means the real cause is in errno, so its text is used; every other code has its
    // own message from gai_strerror.
    if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc)));
    std::vector<Endpoint> endpoints;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        Endpoint endpoint;
        // Each endpoint keeps its own copy of the address because the list it came from is freed
        // below.
        std::memcpy(&endpoint.storage, a->ai_addr, a->ai_addrlen);
        endpoint.length = a->ai_addrlen;
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    // Reached when the resolver succeeded but none of its results was IPv4 or IPv6.
    if (endpoints.empty()) return std::unexpected(std::string("no address of the asked family"));
    return endpoints;
}

std::expected<UniqueFd, int> openProbeSocket(const Endpoint& to, bool forbidFragments) {
    // Non-blocking so that sendOne and receiveOne never stall the loop; close-on-exec keeps the
    // descriptor out of any child process.
    UniqueFd fd(::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(errno);
    const int on = 1;
    // SO_TIMESTAMPNS makes the kernel attach a nanosecond CLOCK_REALTIME receive stamp to each
    // datagram, which receiveOne reads from the control data.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return std::unexpected(errno);
    if (forbidFragments) {
        // PROBE rather than DO: the kernel then sends up to the interface's MTU whatever it has
        // learnt about the path, so each size is tried for real.
        if (to.family() == AF_INET) {
            const int probe = IP_PMTUDISC_PROBE;
            if (::setsockopt(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe) != 0) return std::unexpected(errno);
        } else {
            const int probe = IPV6_PMTUDISC_PROBE;
            if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe) != 0)
                return std::unexpected(errno);
            // IPv6 also sets IPV6_DONTFRAG, so a datagram larger than the path allows fails its
            // send instead of leaving in fragments.
            if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on) != 0) return std::unexpected(errno);
        }
    }
    // Connecting fixes the peer, so send needs no address and ICMP errors about that peer are
    // reported on this socket.
    if (::connect(fd.get(), to.raw(), to.length) != 0) return std::unexpected(errno);
    return fd;
}

std::expected<Reception, int> receiveOne(int fd, std::span<unsigned char> buffer) {
    iovec iov{buffer.data(), buffer.size()};
    // Room for exactly one control message holding a timespec, aligned as cmsghdr requires; that
    // is the only message the timestamp option adds.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps this single call from blocking even apart from the socket flag; with
    // nothing queued it fails with EAGAIN, which is handed back as the error value.
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) return std::unexpected(errno);
    Reception got;
    got.length = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            // Without a timestamp message stampReal stays empty, and guardedRoundTrip then uses
            // its monotonic bound.
            got.stampReal = nanosOf(stamp);
        }
    }
    return got;
}

std::expected<void, int> sendOne(int fd, std::span<const unsigned char> payload) {
    const ssize_t n = ::send(fd, payload.data(), payload.size(), 0);
    if (n < 0) return std::unexpected(errno);
    // A send that took fewer bytes than the payload is reported as EMSGSIZE, the same as a
    // datagram too large.
    if (static_cast<std::size_t>(n) != payload.size()) return std::unexpected(EMSGSIZE);
    return {};
}

ProbeSent sendProbe(int fd, std::span<unsigned char> payload, std::uint32_t stream, std::uint64_t sequence) {
    ProbeSent sent;
    sent.probe.size = payload.size();
    // Written with a zero send time first, so the fill, which depends only on stream, sequence and
    // offset, is in place before any clock is read.
    stampProbe(payload, {stream, sequence, 0});
    sent.probe.sentMono = clockNanos(CLOCK_MONOTONIC);
    sent.probe.sentReal = clockNanos(CLOCK_REALTIME);
    // Only bytes 16 to 23 are rewritten, so the time spent filling a large payload stays outside
    // the measured round trip.
    stampSendTime(payload, sent.probe.sentReal);
    // A failed send still returns the probe with its times; the caller must check error to tell.
    if (const auto ok = sendOne(fd, payload); !ok) sent.error = ok.error();
    return sent;
}

bool waitForInput(int fd, std::int64_t timeoutNanos) {
    // Checked first, so an interrupt that came before the wait returns at once.
    if (interrupted()) return false;
    // A wake time already past becomes a zero timeout, which checks the socket once without
    // waiting.
    timeoutNanos = std::max<std::int64_t>(timeoutNanos, 0);
    // Example: 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
    const timespec timeout{static_cast<time_t>(timeoutNanos / 1'000'000'000), static_cast<long>(timeoutNanos % 1'000'000'000)};
    pollfd p{fd, POLLIN, 0};
    // waitingMask applies only while ppoll waits; a timeout and a failure such as EINTR both give
    // false.
    return ::ppoll(&p, 1, &timeout, waitingMask()) > 0;
}

std::optional<int> routeMtu(int fd, int family) {
    int mtu = 0;
    socklen_t length = sizeof mtu;
    // IP_MTU and IPV6_MTU report the route's MTU only on a connected socket, which openProbeSocket
    // provides.
    const bool ok = family == AF_INET ? ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &length) == 0
                                      : ::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &length) == 0;
    if (!ok) return std::nullopt;
    return mtu;
}

}  // namespace ramblet
