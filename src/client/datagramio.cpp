// SPDX-License-Identifier: MIT
#include "datagramio.hpp"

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
    if (const auto ok = sendDatagram(fd, payload); !ok) sent.error = ok.error();
    return sent;
}

}  // namespace ramblet
