// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

namespace ramblet {

struct Reception {
    std::size_t length = 0;
    std::optional<std::int64_t> stampReal;  // when the kernel received it, on CLOCK_REALTIME
};

// One datagram if one is queued; EAGAIN when none is, or the error the network reported.
std::expected<Reception, int> receiveDatagram(int fd, std::span<unsigned char> buffer);

// An error the network (or the local stack) reported about a datagram sent, from the socket's
// error queue, with as much of the datagram as it quotes in `buffer`.
struct QueuedError {
    int error = 0;           // errno: ECONNREFUSED, EMSGSIZE, EHOSTUNREACH ...
    bool fromHere = false;   // raised by this host's own stack, as a failed send already told
    std::size_t quotedLength = 0;
};

// One entry of the error queue; EAGAIN when it is empty.
std::expected<QueuedError, int> receiveQueuedError(int fd, std::span<unsigned char> buffer);

// Sends one datagram whole; the errno otherwise.
std::expected<void, int> sendDatagram(int fd, std::span<const unsigned char> payload);

// When a probe left, on the wall clock (the one the kernel stamps receptions with) and on the
// monotonic clock (which no one can step).
struct SendTimes {
    std::int64_t real = 0;
    std::int64_t mono = 0;
};

struct StampedSend {
    SendTimes times;
    int error = 0;  // errno when the send failed
};

// Stamps `payload` as probe `sequence` of `stream` and sends it. The clocks are read after the
// fill is written, just before the send, so a large payload does not lengthen the round trip. A
// send that fails with an error the network may have reported earlier (connection refused, or a
// path's "message too long" about a larger probe: the kernel hands it to the next send) is tried
// once more, since that error need not be about this probe.
StampedSend sendProbe(int fd, std::span<unsigned char> payload, std::uint32_t stream, std::uint64_t sequence);

}  // namespace ramblet
