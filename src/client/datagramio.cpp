// SPDX-License-Identifier: MIT
#include "datagramio.hpp"

#include <time.h>
// After <time.h>: the kernel header uses struct timespec without including it.
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "clock.hpp"
#include "controlmessages.hpp"
#include "probe.hpp"

namespace ramblet {

std::expected<Reception, int> receiveDatagram(int fd, std::span<unsigned char> buffer) {
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::byte control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) return std::unexpected(errno);
    Reception got;
    got.length = static_cast<std::size_t>(n);
    forEachControlMessage(message, [&](const ControlMessage& c) {
        if (c.level != SOL_SOCKET || c.type != SCM_TIMESTAMPNS) return;
        if (const auto stamp = valueOf<timespec>(c)) got.stampReal = nanosOf(*stamp);
    });
    return got;
}

std::expected<QueuedError, int> receiveQueuedError(int fd, std::span<unsigned char> buffer) {
    iovec iov{buffer.data(), buffer.size()};
    // The error record with the offender's address, and the receive stamp that comes with it.
    alignas(cmsghdr) std::byte control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6))];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return std::unexpected(errno);
    QueuedError queued;
    queued.quotedLength = static_cast<std::size_t>(n);
    forEachControlMessage(message, [&](const ControlMessage& c) {
        const bool extended = (c.level == SOL_IP && c.type == IP_RECVERR) || (c.level == SOL_IPV6 && c.type == IPV6_RECVERR);
        if (!extended) return;
        if (const auto error = valueOf<sock_extended_err>(c)) {
            queued.error = static_cast<int>(error->ee_errno);
            queued.fromHere = error->ee_origin == SO_EE_ORIGIN_LOCAL;
        }
    });
    return queued;
}

std::expected<void, int> sendDatagram(int fd, std::span<const unsigned char> payload) {
    const ssize_t n = ::send(fd, payload.data(), payload.size(), 0);
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) != payload.size()) return std::unexpected(EMSGSIZE);
    return {};
}

StampedSend sendProbe(int fd, std::span<unsigned char> payload, std::uint32_t stream, std::uint64_t sequence) {
    StampedSend sent;
    stampProbe(payload, {stream, sequence, 0});
    sent.times.mono = clockNanos(CLOCK_MONOTONIC);
    sent.times.real = clockNanos(CLOCK_REALTIME);
    stampSendTime(payload, sent.times.real);
    auto ok = sendDatagram(fd, payload);
    // "Message too long" too may be the path's late report about an earlier, larger probe; the
    // failed send cleared it, so only a second refusal is the local interface's verdict.
    const bool earlierError = !ok && ok.error() != EAGAIN && ok.error() != ENOBUFS;
    if (earlierError) ok = sendDatagram(fd, payload);
    if (!ok) sent.error = ok.error();
    return sent;
}

}  // namespace ramblet
