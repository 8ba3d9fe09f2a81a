// SPDX-License-Identifier: MIT
#include "probe.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "clock.hpp"

namespace ramblet {

namespace {

constexpr unsigned char marker[probeLayout::marker.size] = {'R', 'b', 'l', 'P'};

// Little-endian whatever the host, so that a probe means the same on every machine.
void putField(unsigned char* probe, ProbeField field, std::uint64_t value) {
    for (std::size_t i = 0; i < field.size; ++i) probe[field.offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t getField(const unsigned char* probe, ProbeField field) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < field.size; ++i) value |= std::uint64_t{probe[field.offset + i]} << (8 * i);
    return value;
}

bool hasMarker(const unsigned char* probe) {
    return std::memcmp(probe + probeLayout::marker.offset, marker, probeLayout::marker.size) == 0;
}

void writeHeader(unsigned char* out, const ProbeHeader& header) {
    std::memcpy(out + probeLayout::marker.offset, marker, probeLayout::marker.size);
    putField(out, probeLayout::stream, header.stream);
    putField(out, probeLayout::sequence, header.sequence);
    putField(out, probeLayout::sendTime, static_cast<std::uint64_t>(header.sentNanos));
}

// The fill byte at `offset`: changes with the position, the sequence number and the stream, so a
// byte moved, a reply to another probe or another sender's probe all show up as a difference.
unsigned char fillByte(const ProbeHeader& header, std::size_t offset) {
    return static_cast<unsigned char>((header.sequence * 131 + header.stream * 7 + offset) & 0xff);
}

// How many bytes of the marker and stream of `probe` differ from those of a probe of `stream`.
std::size_t damagedNameBytes(const unsigned char* probe, std::uint32_t stream) {
    unsigned char expected[probeLayout::stream.end()];
    std::memcpy(expected + probeLayout::marker.offset, marker, probeLayout::marker.size);
    putField(expected, probeLayout::stream, stream);
    std::size_t damaged = 0;
    for (std::size_t i = 0; i < sizeof expected; ++i) damaged += probe[i] != expected[i];
    return damaged;
}

}  // namespace

void stampProbe(std::span<unsigned char> payload, const ProbeHeader& header) {
    writeHeader(payload.data(), header);
    for (std::size_t i = probeHeaderSize; i < payload.size(); ++i) payload[i] = fillByte(header, i);
}

void stampSendTime(std::span<unsigned char> payload, std::int64_t sentNanos) {
    putField(payload.data(), probeLayout::sendTime, static_cast<std::uint64_t>(sentNanos));
}

std::optional<ProbeHeader> readProbeHeader(std::span<const unsigned char> payload) {
    if (payload.size() < probeHeaderSize || !hasMarker(payload.data())) return std::nullopt;
    ProbeHeader header;
    header.stream = static_cast<std::uint32_t>(getField(payload.data(), probeLayout::stream));
    header.sequence = getField(payload.data(), probeLayout::sequence);
    header.sentNanos = static_cast<std::int64_t>(getField(payload.data(), probeLayout::sendTime));
    return header;
}

std::size_t differingBytes(std::span<const unsigned char> got, const ProbeHeader& sent, std::size_t sentSize) {
    const std::size_t common = std::min(got.size(), sentSize);
    std::size_t differing = std::max(got.size(), sentSize) - common;
    unsigned char header[probeHeaderSize];
    writeHeader(header, sent);
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char expected = i < probeHeaderSize ? header[i] : fillByte(sent, i);
        if (got[i] != expected) ++differing;
    }
    return differing;
}

std::optional<ReplyMatch> matchReply(std::span<const unsigned char> reply, std::uint32_t stream,
                                     const RecallProbe& recall) {
    if (reply.size() < probeLayout::stream.end()) return std::nullopt;
    // A marker and stream with one byte damaged are still taken for this run's: a random stream
    // shares no more than a byte with ours but once in millions.
    const std::size_t damaged = damagedNameBytes(reply.data(), stream);
    const bool carriesMarker = damaged <= 1;
    ReplyMatch match;
    match.identity = ReplyIdentity::noProbe;
    if (reply.size() < probeNameSize) return carriesMarker ? std::optional(match) : std::nullopt;

    const std::uint64_t sequence = getField(reply.data(), probeLayout::sequence);
    const RecalledProbe recalled = recall(sequence);
    const bool remembered = recalled.state == RecalledProbe::State::remembered;
    const bool wholeHeader = reply.size() >= probeHeaderSize;
    // The send time the client wrote is a nanosecond stamp: a reply that holds it for the probe its
    // sequence names answers that probe, whatever else was damaged. A cut reply has only its name.
    const bool answers =
        remembered && (wholeHeader ? getField(reply.data(), probeLayout::sendTime) ==
                                         static_cast<std::uint64_t>(recalled.probe.sentNanos)
                                   : damaged == 0);
    if (answers) {
        match.identity = ReplyIdentity::answers;
        match.sequence = sequence;
        // A cut reply is marked as cut; only the bytes it kept are compared.
        if (reply.size() < recalled.probe.size) match.truncatedFrom = recalled.probe.size;
        const std::size_t compared = match.truncatedFrom ? reply.size() : recalled.probe.size;
        match.differing = differingBytes(reply, {stream, sequence, recalled.probe.sentNanos}, compared);
        return match;
    }
    if (!carriesMarker) return std::nullopt;
    if (recalled.state == RecalledProbe::State::forgotten && (wholeHeader || damaged == 0)) {
        // Only its name can be checked.
        match.identity = ReplyIdentity::forgottenProbe;
        match.sequence = sequence;
        match.differing = damaged;
    }
    return match;
}

std::optional<std::uint64_t> quotedProbeSequence(std::span<const unsigned char> quoted, std::uint32_t stream) {
    if (quoted.size() < probeNameSize || !hasMarker(quoted.data())) return std::nullopt;
    if (getField(quoted.data(), probeLayout::stream) != stream) return std::nullopt;
    return getField(quoted.data(), probeLayout::sequence);
}

std::uint32_t newStreamId() {
    std::uint32_t stream = 0;
    if (::getrandom(&stream, sizeof stream, 0) != sizeof stream)
        stream = static_cast<std::uint32_t>(clockNanos(CLOCK_MONOTONIC) ^ ::getpid());
    return stream;
}

}  // namespace ramblet
