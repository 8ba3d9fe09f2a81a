// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ramblet {

// What a probe carries at its start; the rest of it is a fill that depends on the stream and the
// sequence number, so that every byte of a reply can be checked.
struct ProbeHeader {
    std::uint32_t stream = 0;  // tells one sender's probes from another's
    std::uint64_t sequence = 0;
    std::int64_t sentNanos = 0;  // when it was sent, on the sender's clock
};

inline constexpr std::size_t probeHeaderSize = 24;

// Fills `payload` (at least probeHeaderSize bytes) with the header and the fill.
void stampProbe(std::span<unsigned char> payload, const ProbeHeader& header);

// Rewrites only the send time of a stamped probe.
void stampSendTime(std::span<unsigned char> payload, std::int64_t sentNanos);

// The header of something that looks like a probe: long enough and with the probe's marker.
std::optional<ProbeHeader> readProbeHeader(std::span<const unsigned char> payload);

// What a reply says of itself: the sequence number it names, and how many bytes of its marker
// and stream differ from a probe of `stream` (0 for one of ours, intact there). Nothing when it
// is too short to hold a header.
struct ProbeIdentity {
    std::uint64_t sequence = 0;
    std::size_t damagedBytes = 0;
};
std::optional<ProbeIdentity> identifyProbe(std::span<const unsigned char> payload, std::uint32_t stream);

// How many bytes of `got` differ from the probe stamped with `sent` at `sentSize` bytes; bytes
// missing or extra at the end count as differing.
std::size_t differingBytes(std::span<const unsigned char> got, const ProbeHeader& sent, std::size_t sentSize);

// The sequence number of the probe of `stream` that the start of `quoted` holds: an error the
// network reports quotes the packet it concerns, at least the marker, stream and sequence (16
// bytes) of a probe. Nothing for a shorter quote or another stream's probe.
inline constexpr std::size_t probeNameSize = 16;
std::optional<std::uint64_t> quotedProbeSequence(std::span<const unsigned char> quoted, std::uint32_t stream);

// A random stream number for a new run, so that replies to another run's probes are told apart.
std::uint32_t newStreamId();

}  // namespace ramblet
