// SPDX-License-Identifier: MIT
#include "probe.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "clock.hpp"

namespace ramblet {

namespace {

// Every probe starts with these four bytes; readProbeHeader, identifyProbe and quotedProbeSequence
// look for them.
constexpr unsigned char marker[4] = {'R', 'b', 'l', 'P'};

// Little-endian whatever the host, so that a probe means the same on every machine.
void putLittle(unsigned char* out, std::uint64_t value, std::size_t bytes) {
    // Example: 0x0102 in 4 bytes is written 02 01 00 00.
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t getLittle(const unsigned char* in, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{in[i]} << (8 * i);
    return value;
}

// Layout: marker at 0 to 3, stream at 4 to 7, sequence at 8 to 15, send time at 16 to 23, which
// makes up probeHeaderSize.
void writeHeader(unsigned char* out, const ProbeHeader& header) {
    std::memcpy(out, marker, 4);
    putLittle(out + 4, header.stream, 4);
    putLittle(out + 8, header.sequence, 8);
    putLittle(out + 16, static_cast<std::uint64_t>(header.sentNanos), 8);
}

// The fill byte at `offset`: changes with the position, the sequence number and the stream, so a
// byte moved, a reply to another probe or another sender's probe all show up as a difference.
unsigned char fillByte(const ProbeHeader& header, std::size_t offset) {
    // Only the low 8 bits are kept. Example: sequence 1, stream 0, offset 24 gives 131 + 24 = 155.
    return static_cast<unsigned char>((header.sequence * 131 + header.stream * 7 + offset) & 0xff);
}

}  // namespace

void stampProbe(std::span<unsigned char> payload, const ProbeHeader& header) {
    writeHeader(payload.data(), header);
    // The fill starts right after the header; a payload of exactly probeHeaderSize bytes has none.
    for (std::size_t i = probeHeaderSize; i < payload.size(); ++i) payload[i] = fillByte(header, i);
}

void stampSendTime(std::span<unsigned char> payload, std::int64_t sentNanos) {
    // Offset 16 is where writeHeader puts the send time; the fill does not depend on it, so it
    // stays valid.
    putLittle(payload.data() + 16, static_cast<std::uint64_t>(sentNanos), 8);
}

std::optional<ProbeHeader> readProbeHeader(std::span<const unsigned char> payload) {
    // The stream is not checked here, so a probe from any sender is read.
    if (payload.size() < probeHeaderSize || std::memcmp(payload.data(), marker, 4) != 0) return std::nullopt;
    ProbeHeader header;
    header.stream = static_cast<std::uint32_t>(getLittle(payload.data() + 4, 4));
    header.sequence = getLittle(payload.data() + 8, 8);
    header.sentNanos = static_cast<std::int64_t>(getLittle(payload.data() + 16, 8));
    return header;
}

std::optional<ProbeIdentity> identifyProbe(std::span<const unsigned char> payload, std::uint32_t stream) {
    if (payload.size() < probeHeaderSize) return std::nullopt;
    unsigned char expected[8];
    std::memcpy(expected, marker, 4);
    putLittle(expected + 4, stream, 4);
    ProbeIdentity identity;
    // Counts mismatches in the first 8 bytes, marker and stream; the sequence is taken as it is,
    // damaged or not.
    for (std::size_t i = 0; i < sizeof expected; ++i) identity.damagedBytes += payload[i] != expected[i];
    identity.sequence = getLittle(payload.data() + 8, 8);
    return identity;
}

std::size_t differingBytes(std::span<const unsigned char> got, const ProbeHeader& sent, std::size_t sentSize) {
    const std::size_t common = std::min(got.size(), sentSize);
    // Each missing or extra byte counts once: 100 bytes back of 120 sent start at 20 before the
    // first 100 are compared.
    std::size_t differing = std::max(got.size(), sentSize) - common;
    unsigned char header[probeHeaderSize];
    writeHeader(header, sent);
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char expected = i < probeHeaderSize ? header[i] : fillByte(sent, i);
        if (got[i] != expected) ++differing;
    }
    return differing;
}

std::optional<std::uint64_t> quotedProbeSequence(std::span<const unsigned char> quoted, std::uint32_t stream) {
    if (quoted.size() < probeNameSize || std::memcmp(quoted.data(), marker, 4) != 0) return std::nullopt;
    // Unlike identifyProbe, any difference in the marker or stream refuses the quote.
    if (getLittle(quoted.data() + 4, 4) != stream) return std::nullopt;
    return getLittle(quoted.data() + 8, 8);
}

std::uint32_t newStreamId() {
    std::uint32_t stream = 0;
    if (::getrandom(&stream, sizeof stream, 0) != sizeof stream)
        stream = static_cast<std::uint32_t>(clockNanos(CLOCK_MONOTONIC) ^ ::getpid());
    return stream;
}

}  // namespace ramblet
