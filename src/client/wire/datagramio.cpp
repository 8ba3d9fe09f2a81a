// SPDX-License-Identifier: MIT
#include "datagramio.hpp"

#include <time.h>
// After <time.h>: the kernel header uses struct timespec without including it.
#include <linux/errqueue.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clock.hpp"
#include "controlmessages.hpp"

namespace ramblet {

namespace {

ErrorOrigin originOf(std::uint8_t origin) {
    switch (origin) {
        case SO_EE_ORIGIN_LOCAL: return ErrorOrigin::local;
        case SO_EE_ORIGIN_ICMP: return ErrorOrigin::icmp;
        case SO_EE_ORIGIN_ICMP6: return ErrorOrigin::icmp6;
        default: return ErrorOrigin::other;
    }
}

// The address the kernel puts right after the error record: the host that sent the ICMP message.
std::optional<Endpoint> offenderOf(std::span<const std::byte> record) {
    if (record.size() <= sizeof(sock_extended_err)) return std::nullopt;
    const std::span<const std::byte> address = record.subspan(sizeof(sock_extended_err));
    Endpoint offender;
    const std::size_t length = std::min(address.size(), sizeof offender.storage);
    std::memcpy(&offender.storage, address.data(), length);
    if (offender.family() == AF_INET && length >= sizeof(sockaddr_in))
        offender.length = sizeof(sockaddr_in);
    else if (offender.family() == AF_INET6 && length >= sizeof(sockaddr_in6))
        offender.length = sizeof(sockaddr_in6);
    else
        return std::nullopt;  // AF_UNSPEC: no one but this host
    return offender;
}

}  // namespace

namespace {

// Room for all that may come with a datagram: the stamp, the drop count and the mark (a byte over
// IPv4, an int over IPv6). What the kernel could not fit would be missing, never misread.
struct ReceptionControl {
    alignas(cmsghdr) std::byte bytes[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(int))];
};

// Points `message` at `buffer`, the source's room in `got` and `control`.
void prepareReceive(msghdr& message, iovec& iov, std::span<unsigned char> buffer, Reception& got, ReceptionControl& control) {
    iov = {buffer.data(), buffer.size()};
    message = {};
    message.msg_name = got.source.raw();
    message.msg_namelen = sizeof got.source.storage;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
}

// What the kernel told of a datagram of `length` bytes it received as `message`.
void takeReception(const msghdr& message, std::size_t length, Reception& got) {
    got.source.length = message.msg_namelen;
    got.length = length;
    forEachControlMessage(message, [&](const ControlMessage& c) {
        if (c.level == SOL_IP && c.type == IP_TOS) {
            got.mark = valueOf<std::uint8_t>(c);
            return;
        }
        if (c.level == SOL_IPV6 && c.type == IPV6_TCLASS) {
            if (const auto trafficClass = valueOf<int>(c)) got.mark = static_cast<std::uint8_t>(*trafficClass);
            return;
        }
        if (c.level != SOL_SOCKET) return;
        if (c.type == SCM_TIMESTAMPNS) {
            if (const auto stamp = valueOf<timespec>(c)) got.stampReal = nanosOf(*stamp);
        } else if (c.type == SO_RXQ_OVFL) {
            got.dropsSoFar = valueOf<std::uint32_t>(c);
        }
    });
}

}  // namespace

std::expected<Reception, int> receiveDatagram(int fd, std::span<unsigned char> buffer) {
    ReceiveSlot slot{buffer, {}};
    const auto got = receiveDatagrams(fd, std::span(&slot, 1));
    if (!got) return std::unexpected(got.error());
    return slot.got;
}

std::expected<std::size_t, int> receiveDatagrams(int fd, std::span<ReceiveSlot> slots) {
    const std::size_t count = std::min(slots.size(), mostReceivedAtOnce);
    if (count == 0) return 0;
    mmsghdr messages[mostReceivedAtOnce];
    iovec iovs[mostReceivedAtOnce];
    ReceptionControl controls[mostReceivedAtOnce];
    for (std::size_t i = 0; i < count; ++i) {
        slots[i].got = {};
        prepareReceive(messages[i].msg_hdr, iovs[i], slots[i].buffer, slots[i].got, controls[i]);
        messages[i].msg_len = 0;
    }
    const int n = ::recvmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n < 0) return std::unexpected(errno);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) takeReception(messages[i].msg_hdr, messages[i].msg_len, slots[i].got);
    return static_cast<std::size_t>(n);
}

std::expected<QueuedError, int> receiveQueuedError(int fd, std::span<unsigned char> buffer) {
    iovec iov{buffer.data(), buffer.size()};
    // The error record with the offender's address, and the receive stamp and the mark of the
    // ICMP message that come with it: the kernel puts the mark before the record, so without room
    // for it the record would be cut and its offender lost.
    alignas(cmsghdr) std::byte control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(int)) +
                                       CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6))];
    QueuedError queued;
    msghdr message{};
    // The kernel names the address the datagram in error was sent to.
    message.msg_name = queued.destination.raw();
    message.msg_namelen = sizeof queued.destination.storage;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return std::unexpected(errno);
    queued.destination.length = message.msg_namelen;
    queued.quotedLength = static_cast<std::size_t>(n);
    forEachControlMessage(message, [&](const ControlMessage& c) {
        const bool extended = (c.level == SOL_IP && c.type == IP_RECVERR) || (c.level == SOL_IPV6 && c.type == IPV6_RECVERR);
        if (!extended) return;
        if (const auto error = valueOf<sock_extended_err>(c)) {
            queued.report = {originOf(error->ee_origin), error->ee_type, error->ee_code, error->ee_info,
                             static_cast<int>(error->ee_errno)};
            queued.fromHere = error->ee_origin == SO_EE_ORIGIN_LOCAL;
            if (!queued.fromHere) queued.offender = offenderOf(c.data);
        }
    });
    return queued;
}

std::expected<void, int> sendDatagram(int fd, std::span<const unsigned char> payload, const Endpoint* to) {
    const ssize_t n = ::sendto(fd, payload.data(), payload.size(), 0, to ? to->raw() : nullptr, to ? to->length : 0);
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) != payload.size()) return std::unexpected(EMSGSIZE);
    return {};
}

std::optional<std::uint32_t> socketDrops(int fd) {
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0) return std::nullopt;
    if (length < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) return std::nullopt;
    return memory[SK_MEMINFO_DROPS];
}

}  // namespace ramblet
