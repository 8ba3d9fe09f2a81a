// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace ramblet {

// Where a field of a probe sits, in bytes from its start, and how long it is.
struct ProbeField {
    std::size_t offset = 0;
    std::size_t size = 0;
    constexpr std::size_t end() const { return offset + size; }
};

// A probe starts with a header, every number little-endian whatever the host: a marker that says
// it is a probe of this program, the stream of the run that sent it, its sequence number and its
// send time. The rest of it is a fill that depends on the stream and the sequence number, so that
// every byte of a reply can be checked.
namespace probeLayout {
inline constexpr ProbeField marker{0, 4};
inline constexpr ProbeField stream{marker.end(), 4};
inline constexpr ProbeField sequence{stream.end(), 8};
inline constexpr ProbeField sendTime{sequence.end(), 8};
}  // namespace probeLayout

// Marker, stream and sequence: what names a probe. An error the network reports quotes at least
// that much of the packet it concerns.
inline constexpr std::size_t probeNameSize = probeLayout::sequence.end();
inline constexpr std::size_t probeHeaderSize = probeLayout::sendTime.end();

struct ProbeHeader {
    std::uint32_t stream = 0;  // tells one sender's probes from another's
    std::uint64_t sequence = 0;
    std::int64_t sentNanos = 0;  // when it was sent, on the sender's clock
};

// Fills `payload` (at least probeHeaderSize bytes) with the header and the fill.
void stampProbe(std::span<unsigned char> payload, const ProbeHeader& header);

// Rewrites only the send time of a stamped probe.
void stampSendTime(std::span<unsigned char> payload, std::int64_t sentNanos);

// The header of something that looks like a probe: long enough and with the probe's marker.
std::optional<ProbeHeader> readProbeHeader(std::span<const unsigned char> payload);

// How many bytes of `got` differ from the probe stamped with `sent` at `sentSize` bytes; bytes
// missing or extra at the end count as differing.
std::size_t differingBytes(std::span<const unsigned char> got, const ProbeHeader& sent, std::size_t sentSize);

// What a sender still holds of a probe it sent: with the stream and the sequence number, enough
// to rebuild every byte of it.
struct ProbeAsSent {
    std::size_t size = 0;        // payload bytes
    std::int64_t sentNanos = 0;  // what its send-time field holds
};

// What a sender recalls of a sequence number: the probe as it was sent, while it remembers it;
// that it sent one it no longer remembers; or that it sent none under that number.
struct RecalledProbe {
    enum class State { remembered, forgotten, neverSent };
    State state = State::neverSent;
    ProbeAsSent probe;  // while remembered
};

// The sender's memory of its probes, asked by sequence number.
using RecallProbe = std::function<RecalledProbe(std::uint64_t sequence)>;

// Whom a reply answers: a probe it provably answers, a probe it names that is no longer
// remembered (so it cannot be checked, nor timed), or no probe at all, though it carries this
// run's marker (damaged on the way, or forged).
enum class ReplyIdentity { answers, forgottenProbe, noProbe };

// What a reply is: the probe it answers and how it differs from that probe as sent.
struct ReplyMatch {
    std::uint64_t sequence = 0;  // the probe it answers or names; nothing to go by for noProbe
    std::size_t differing = 0;                 // bytes that differ from the probe, and bytes beyond it
    std::optional<std::size_t> truncatedFrom;  // the probe's size, when the reply is shorter
    ReplyIdentity identity = ReplyIdentity::answers;
    bool exact() const { return differing == 0 && !truncatedFrom; }
};

// Decides what a reply is against the probes of `stream` that `recall` remembers. A reply of a
// whole header answers probe S only when its sequence field names S, S is remembered and its
// send-time field holds what was written there for S; a damaged marker or stream with those
// intact is still S's reply, corrupted. A reply cut short of the send time answers S when its
// marker, stream and sequence are intact. Anything else whose marker and stream are intact but
// for a byte answers no probe (or names one no longer remembered). Nothing for a datagram that is
// no probe of `stream`: too short to hold a marker and stream, or with more than one byte of them
// damaged.
std::optional<ReplyMatch> matchReply(std::span<const unsigned char> reply, std::uint32_t stream,
                                     const RecallProbe& recall);

// The sequence number of the probe of `stream` that the start of `quoted` holds, when it holds
// a probe's whole name. Nothing for a shorter quote or another stream's probe.
std::optional<std::uint64_t> quotedProbeSequence(std::span<const unsigned char> quoted, std::uint32_t stream);

// A random stream number for a new run, so that replies to another run's probes are told apart.
std::uint32_t newStreamId();

}  // namespace ramblet
