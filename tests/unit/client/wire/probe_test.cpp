// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "probe.hpp"
#include "probefixtures.hpp"

namespace ramblet {
namespace {

constexpr std::uint32_t stream = testStream;

TEST(Probe, HeaderReadsBackAndEveryByteIsChecked) {
    const ProbeHeader header{0xdeadbeef, 0x0102030405060708, -42};
    auto payload = stamped(300, header);
    const auto read = readProbeHeader(payload);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->stream, header.stream);
    EXPECT_EQ(read->sequence, header.sequence);
    EXPECT_EQ(read->sentNanos, header.sentNanos);
    EXPECT_EQ(differingBytes(payload, header, 300), 0u);

    for (const std::size_t at : {std::size_t{0}, std::size_t{17}, std::size_t{24}, std::size_t{299}}) {
        auto changed = payload;
        changed[at] ^= 0x40;
        EXPECT_EQ(differingBytes(changed, header, 300), 1u) << at;
    }
    auto twice = payload;
    twice[30] ^= 1;
    twice[200] ^= 0xff;
    EXPECT_EQ(differingBytes(twice, header, 300), 2u);
    // Missing or extra bytes at the end count as differing.
    EXPECT_EQ(differingBytes(std::span(payload).first(290), header, 300), 10u);
    payload.resize(305, 0);
    EXPECT_EQ(differingBytes(payload, header, 300), 5u);
}

TEST(Probe, AnotherProbesBytesDiffer) {
    const ProbeHeader header{7, 1000, 5};
    const auto mine = stamped(64, header);
    EXPECT_GT(differingBytes(stamped(64, {7, 1001, 5}), header, 64), 40u);  // the next sequence number
    EXPECT_GT(differingBytes(stamped(64, {8, 1000, 5}), header, 64), 40u);  // another stream
    EXPECT_EQ(differingBytes(stamped(64, {7, 1000, 6}), header, 64), 1u);   // another send time
    EXPECT_FALSE(readProbeHeader(std::span(mine).first(probeHeaderSize - 1)).has_value());
    auto unmarked = mine;
    unmarked[0] = 'X';
    EXPECT_FALSE(readProbeHeader(unmarked).has_value());
}

TEST(PingBounds, AnErrorNamesItsProbeOnlyWhenItsQuoteDoes) {
    const auto probe = probeBytes(64, 41, 0);
    const std::span<const unsigned char> bytes(probe);
    EXPECT_EQ(quotedProbeSequence(bytes, stream), std::optional<std::uint64_t>(41));
    EXPECT_EQ(quotedProbeSequence(bytes.first(probeNameSize), stream), std::optional<std::uint64_t>(41));
    EXPECT_EQ(quotedProbeSequence(bytes.first(probeNameSize - 1), stream), std::nullopt);  // too short
    EXPECT_EQ(quotedProbeSequence(bytes, stream + 1), std::nullopt);                       // another run's
}

// Where each field sits is part of what a probe means on the wire: a reply from an echo built
// from another version still names its probe.
TEST(Probe, EachFieldSitsWhereTheLayoutSaysLittleEndian) {
    const auto probe = stamped(probeHeaderSize, {0x44332211, 0x0807060504030201, 0x1817161514131211});
    const unsigned char header[] = {'R',  'b',  'l',  'P',  0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 0x03, 0x04,
                                    0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    EXPECT_EQ(std::vector<unsigned char>(std::begin(header), std::end(header)), probe);
    EXPECT_EQ(probeLayout::sequence.offset, 8u);
    EXPECT_EQ(probeNameSize, 16u);
    EXPECT_EQ(probeHeaderSize, 24u);

    auto resent = probe;
    stampSendTime(resent, 0x2827262524232221);
    EXPECT_TRUE(std::equal(probe.begin(), probe.begin() + probeLayout::sendTime.offset, resent.begin()));
    EXPECT_EQ(resent[probeLayout::sendTime.offset], 0x21);
    EXPECT_EQ(resent.back(), 0x28);
}

// Whom a reply answers: only the probe its sequence names, when that probe is remembered and the
// send time it carries is the one written for it; a cut reply by its intact name; anything else
// with this run's marker answers no probe.
TEST(ProbeIdentity, AReplyAnswersOnlyTheProbeItProvablyAnswers) {
    // Probes 0 to 9 were sent, 0 to 2 are no longer remembered, 5 was refused; 64 bytes each, the
    // send time 1000 + its number.
    const RecallProbe recall = [](std::uint64_t sequence) {
        using State = RecalledProbe::State;
        if (sequence >= 10 || sequence == 5) return RecalledProbe{};
        if (sequence <= 2) return RecalledProbe{State::forgotten, {}};
        return RecalledProbe{State::remembered, {64, 1000 + static_cast<std::int64_t>(sequence)}};
    };
    const auto reply = [](std::uint64_t sequence, std::int64_t sendTime, std::size_t size = 64) {
        auto bytes = stamped(64, {stream, sequence, sendTime});
        bytes.resize(size);
        return bytes;
    };
    const auto flip = [](std::vector<unsigned char> bytes, std::size_t at) {
        bytes[at] ^= 0x10;
        return bytes;
    };
    struct Case {
        std::string what;
        std::vector<unsigned char> bytes;
        std::optional<ReplyIdentity> identity;  // nothing: no probe of this run
        std::uint64_t sequence;
        std::size_t differing;
    };
    using enum ReplyIdentity;
    const Case cases[] = {
        {"intact", reply(4, 1004), answers, 4, 0},
        {"marker flipped", flip(reply(4, 1004), 2), answers, 4, 1},
        {"stream flipped", flip(reply(4, 1004), 6), answers, 4, 1},
        {"marker and stream flipped, send time intact", flip(flip(reply(4, 1004), 2), 6), answers, 4, 2},
        {"fill flipped", flip(reply(4, 1004), 40), answers, 4, 1},
        {"sequence flipped", flip(reply(4, 1004), 8), noProbe, 0, 0},  // names 20: never sent
        {"sequence relabelled as another remembered probe", reply(3, 1004), noProbe, 0, 0},
        {"send time flipped", flip(reply(4, 1004), 17), noProbe, 0, 0},
        {"names a refused number", reply(5, 1005), noProbe, 0, 0},
        {"names a probe not sent", reply(12, 1012), noProbe, 0, 0},
        {"names a forgotten probe", reply(1, 1001), forgottenProbe, 1, 0},
        {"cut to 23 bytes, name intact", reply(4, 1004, 23), answers, 4, 0},
        {"cut to 16 bytes, name intact", reply(4, 1004, 16), answers, 4, 0},
        {"cut to 23 bytes, marker flipped", flip(reply(4, 1004, 23), 0), noProbe, 0, 0},
        {"cut to 23 bytes, sequence relabelled", reply(3, 1004, 23), answers, 3, 1},  // its send time's first bytes differ
        {"cut to 15 bytes", reply(4, 1004, 15), noProbe, 0, 0},
        {"cut to 7 bytes", reply(4, 1004, 7), std::nullopt, 0, 0},
        {"another run's", stamped(64, {stream + 0x10101, 4, 2004}), std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        const auto match = matchReply(c.bytes, stream, recall);
        ASSERT_EQ(match.has_value(), c.identity.has_value()) << c.what;
        if (!match) continue;
        EXPECT_EQ(match->identity, *c.identity) << c.what;
        if (match->identity == noProbe) continue;
        EXPECT_EQ(match->sequence, c.sequence) << c.what;
        EXPECT_EQ(match->differing, c.differing) << c.what;
        EXPECT_EQ(match->truncatedFrom.has_value(), c.bytes.size() < 64) << c.what;
    }
}

}  // namespace
}  // namespace ramblet
