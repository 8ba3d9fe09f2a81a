// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "icmpwords.hpp"
#include "netaddr.hpp"

namespace ramblet {

struct Reception {
    std::size_t length = 0;
    std::optional<std::int64_t> stampReal;  // when the kernel received it, on CLOCK_REALTIME
    Endpoint source;                        // where it came from
    // Datagrams the socket had dropped for want of room when this one was queued, a running total
    // that wraps; nothing while it has dropped none.
    std::optional<std::uint32_t> dropsSoFar;
    // The DSCP/ECN byte (traffic class over IPv6) it arrived with, where the socket asks for it.
    std::optional<std::uint8_t> mark;
};

// One datagram if one is queued; EAGAIN when none is, or the error the network reported.
std::expected<Reception, int> receiveDatagram(int fd, std::span<unsigned char> buffer);

// Room for one datagram of a batch, and what came in it.
struct ReceiveSlot {
    std::span<unsigned char> buffer;
    Reception got;
};

// The most slots one receiveDatagrams() call fills.
inline constexpr std::size_t mostReceivedAtOnce = 16;

// The datagrams queued, in order, one per slot, in one system call, until the socket has no more
// or the slots (at most mostReceivedAtOnce) are full: how many came; when none did, EAGAIN or the
// error the network reported.
std::expected<std::size_t, int> receiveDatagrams(int fd, std::span<ReceiveSlot> slots);

// An error the network (or the local stack) reported about a datagram sent, from the socket's
// error queue, with as much of the datagram as it quotes in `buffer`.
struct QueuedError {
    ErrorReport report;      // who raised it (this host's stack, or an ICMP message) and what it said
    bool fromHere = false;   // raised by this host's own stack, as a failed send already told
    std::optional<Endpoint> offender;  // the host whose ICMP message it was, port 0
    std::size_t quotedLength = 0;
    Endpoint destination;    // where the datagram it concerns was sent
};

// One entry of the error queue; EAGAIN when it is empty.
std::expected<QueuedError, int> receiveQueuedError(int fd, std::span<unsigned char> buffer);

// Sends one datagram whole, to `to` or, when that is null, to the socket's connected peer; the
// errno otherwise.
std::expected<void, int> sendDatagram(int fd, std::span<const unsigned char> payload, const Endpoint* to = nullptr);

// Datagrams the socket has dropped so far for want of room in its receive queue (the same running
// total as Reception::dropsSoFar); nothing where the kernel does not say.
std::optional<std::uint32_t> socketDrops(int fd);

}  // namespace ramblet
