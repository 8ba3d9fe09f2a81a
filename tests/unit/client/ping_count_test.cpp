// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "pingreport.hpp"
#include "pingtally.hpp"
#include "probe.hpp"

namespace ramblet {
namespace {

// Returns a size-byte payload stamped with header.
std::vector<unsigned char> stamped(std::size_t size, const ProbeHeader& header) {
    std::vector<unsigned char> payload(size);
    stampProbe(payload, header);
    return payload;
}

// Stream, sequence and a negative send time all read back unchanged. differingBytes compares byte
// for byte against what header would stamp at the expected size. So one flipped byte anywhere, in
// the header or the body, counts as exactly one.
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
    // Growing to 305 with zeros puts five bytes past the expected 300, and each of them counts.
    payload.resize(305, 0);
    EXPECT_EQ(differingBytes(payload, header, 300), 5u);
}

// Changing the sequence or the stream alters more than 40 of 64 bytes, while send time 5 versus 6
// alters one. readProbeHeader refuses a payload one byte short of probeHeaderSize and one whose
// first byte is changed.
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

// The monotonic clock bounds the round trip, here 100,050 − 50 = 100,000 ns. A wall-clock
// difference inside 0..bound is used as is (30,000). A negative or larger one, as after a clock
// step, gives the bound. A missing stamp gives the monotonic difference, 70,000.
TEST(PingRoundTrip, AWallClockStepNeverGivesANegativeOrAbsurdValue) {
    struct Case {
        std::int64_t sentReal;
        std::optional<std::int64_t> receivedReal;
        std::int64_t sentMono, handledMono, expected;
    };
    const Case cases[] = {
        {1'000'000, 1'030'000, 50, 100'050, 30'000},          // the kernel's stamp
        {1'000'000, 1'100'000, 50, 100'050, 100'000},         // at the monotonic bound exactly
        {1'000'000, 999'000, 50, 100'050, 100'000},           // stepped back: negative
        {1'000'000, 3'601'000'000'000, 50, 100'050, 100'000}, // stepped forward an hour
        {1'000'000, std::nullopt, 50, 70'050, 70'000},        // no stamp at all
    };
    for (const Case& c : cases)
        EXPECT_EQ(guardedRoundTrip(c.sentReal, c.receivedReal, c.sentMono, c.handledMono), c.expected);
}

// `count` probes of 64 bytes sent 1 ms apart, at the same times on both clocks.
PingTally sentTally(std::size_t count) {
    PingTally tally;
    for (std::size_t i = 0; i < count; ++i)
        recordSent(tally, 64, static_cast<std::int64_t>(i) * 1'000'000, static_cast<std::int64_t>(i) * 1'000'000);
    return tally;
}

std::int64_t sentAt(std::uint64_t sequence) { return static_cast<std::int64_t>(sequence) * 1'000'000; }

// Eight probes are sent 1 ms apart with a 100 ms wait. reply stamps the receipt at sent + rtt and
// handles it 1 µs later, and the verdict's round trip is rtt itself, as 2,050,000 shows.
TEST(PingCounting, EveryKindOfReplyIsCountedOnce) {
    constexpr std::int64_t wait = 100'000'000;
    PingTally tally = sentTally(8);
    const auto reply = [&](std::uint64_t seq, std::int64_t rtt, std::size_t differing = 0) {
        const std::int64_t sent = sentAt(seq);
        return countReply(tally, seq, differing != 0, sent + rtt, sent + rtt + 1000, wait);
    };
    EXPECT_EQ(reply(0, 50'000).kind, ReplyKind::answer);
    EXPECT_EQ(reply(0, 60'000).kind, ReplyKind::duplicate);
    EXPECT_EQ(reply(2, 50'000).kind, ReplyKind::answer);
    // Probe 1, answered after probe 2, is still an answer but is marked reordered.
    const ReplyVerdict swapped = reply(1, 2'050'000);
    EXPECT_EQ(swapped.kind, ReplyKind::answer);
    EXPECT_TRUE(swapped.reordered);
    EXPECT_EQ(swapped.roundTrip, 2'050'000);
    // Damage counts as corrupted only for the first reply. The repeat is a duplicate, and
    // corrupted ends at 1.
    EXPECT_EQ(reply(3, 40'000, 2).kind, ReplyKind::answer);
    EXPECT_EQ(reply(3, 40'000, 2).kind, ReplyKind::duplicate);  // a corrupted duplicate is a duplicate
    // One nanosecond past the wait is late. A later reply to the same probe is a duplicate, not a
    // second late.
    const ReplyVerdict late = reply(4, wait + 1);
    EXPECT_EQ(late.kind, ReplyKind::late);
    EXPECT_EQ(reply(4, wait + 2).kind, ReplyKind::duplicate);
    EXPECT_EQ(reply(6, wait).kind, ReplyKind::answer);  // at the wait exactly: still in time
    // Sequence 8 was never sent, so this is a stray.
    EXPECT_EQ(countReply(tally, 8, false, 0, 0, wait).kind, ReplyKind::stray);
    // Probe 5 and 7 never answered.

    EXPECT_EQ(tally.transmitted, 8u);
    // Late replies count as lost, so 8 sent with 5 in time leaves 3 lost. The duplicates are the
    // repeats for 0, 3 and 4.
    EXPECT_EQ(tally.received, 5u);  // 0 1 2 3 6
    EXPECT_EQ(tally.lost(), 3u);    // 4 (late) 5 7
    EXPECT_EQ(tally.duplicates, 3u);
    EXPECT_EQ(tally.reordered, 1u);
    EXPECT_EQ(tally.corrupted, 1u);
    EXPECT_EQ(tally.late, 1u);
    EXPECT_EQ(tally.strays, 1u);
}

// Counting happens at 2 ms, so probe 1, sent at 1 ms, gives 1,000,000 ns. A reply is matched by
// the stream and sequence in its bytes, then its whole payload is compared with that probe's.
TEST(PingCounting, RepliesAreCheckedAgainstTheProbeTheyName) {
    PingTally tally = sentTally(3);
    const auto reply = [&](const ProbeHeader& header) { return stamped(64, header); };
    const auto count = [&](const std::vector<unsigned char>& bytes) {
        return countProbeReply(tally, 9, bytes, 2'000'000, 2'000'000, 100'000'000);
    };
    auto intact = count(reply({9, 1, 1'000'000}));
    ASSERT_TRUE(intact.has_value());
    EXPECT_EQ(intact->sequence, 1u);
    EXPECT_EQ(intact->differing, 0u);
    EXPECT_EQ(intact->verdict.roundTrip, 1'000'000);

    auto flipped = reply({9, 2, 2'000'000});
    flipped[63] ^= 1;
    flipped.push_back(0);
    const auto corrupted = count(flipped);
    ASSERT_TRUE(corrupted.has_value());
    EXPECT_EQ(corrupted->differing, 2u);  // the flipped byte and the extra one
    EXPECT_EQ(tally.corrupted, 1u);

    // With byte 1 of the marker damaged, the probe is still found and that byte is counted as
    // differing.
    auto damagedMarker = reply({9, 0, 0});
    damagedMarker[1] ^= 0x5a;
    const auto named = count(damagedMarker);
    ASSERT_TRUE(named.has_value()) << "one damaged byte of the marker still names the probe";
    EXPECT_EQ(named->sequence, 0u);
    EXPECT_EQ(named->differing, 1u);
    EXPECT_EQ(tally.corrupted, 2u);

    // A reply from another stream and one for an unsent sequence both come back empty, and each
    // adds a stray.
    EXPECT_FALSE(count(reply({0x12345678, 0, 0})).has_value());  // another run's stream
    EXPECT_FALSE(count(reply({9, 3, 0})).has_value());           // never sent
    EXPECT_EQ(tally.strays, 2u);
    EXPECT_EQ(tally.received, 3u);
}

// Percentiles use nearest rank, ceil(p/100 × n), so p50 is the 50th smallest, 50 µs. mdev is the
// population standard deviation, sqrt((100² − 1)/12) µs ≈ 28.866 µs. Every gap between successive
// samples is 1 µs, which jitter reports. One sample gives zero for both.
TEST(PingSummary, PercentilesDeviationAndJitterFollowTheirDefinitions) {
    PingTally tally = sentTally(101);
    // Round trips 1..100 µs, in send order 100, 99, ... 1; probe 100 lost.
    for (std::uint64_t i = 0; i < 100; ++i) addRoundTrip(tally.roundTrips, static_cast<std::int64_t>(100 - i) * 1000);
    // addRoundTrip feeds only roundTrips, so received is set by hand.
    tally.received = 100;
    const RoundTripSummary s = summarize(tally);
    EXPECT_EQ(s.samples, 100u);
    EXPECT_DOUBLE_EQ(s.min, 1000);
    EXPECT_DOUBLE_EQ(s.max, 100'000);
    EXPECT_DOUBLE_EQ(s.avg, 50'500);
    EXPECT_DOUBLE_EQ(s.p50, 50'000);
    EXPECT_DOUBLE_EQ(s.p90, 90'000);
    EXPECT_DOUBLE_EQ(s.p99, 99'000);
    EXPECT_NEAR(s.mdev, 28'866.07, 0.01);
    EXPECT_DOUBLE_EQ(s.jitter, 1000);

    PingTally one = sentTally(1);
    addRoundTrip(one.roundTrips, 7000);
    const RoundTripSummary single = summarize(one);
    EXPECT_DOUBLE_EQ(single.p99, 7000);
    EXPECT_DOUBLE_EQ(single.mdev, 0);
    EXPECT_DOUBLE_EQ(single.jitter, 0);
}

// There are 30 samples at 0.1 ms and 10 at 10 ms. The fullest row gets 40 marks and the others
// scale to it: 40 × 10 / 30 = 13.3 gives 13. Ten rows cover 0.1 to 10 ms, and the first ends at
// 0.158, about 0.1 × 100^(1/10), so rows grow by equal ratios. A single sample gives no histogram
// at all.
TEST(PingSummary, HistogramShowsBothModesOfABimodalPath) {
    std::vector<std::int64_t> rtts(30, 100'000);
    rtts.insert(rtts.end(), 10, 10'000'000);
    RoundTripStats stats;
    for (const std::int64_t rtt : rtts) addRoundTrip(stats, rtt);
    const std::string text = histogramText(stats);
    const std::regex row(R"( *([0-9.]+) - ([0-9.]+) *\|(#*) *\| (\d+)\n)");
    std::vector<std::pair<std::size_t, std::uint64_t>> rows;  // bar length, count
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it)
        rows.emplace_back((*it)[3].length(), std::stoull((*it)[4]));
    ASSERT_EQ(rows.size(), 10u) << text;
    EXPECT_EQ(rows.front(), std::make_pair(std::size_t{40}, std::uint64_t{30}));
    EXPECT_EQ(rows.back(), std::make_pair(std::size_t{13}, std::uint64_t{10}));
    for (std::size_t i = 1; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i].second, 0u) << text;
    EXPECT_TRUE(text.starts_with("round trips (ms):\n     0.100 - 0.158")) << text;
    RoundTripStats single;
    addRoundTrip(single, 5);
    EXPECT_EQ(histogramText(single), "");
}

// lost is transmitted minus received, 3 − 2. Figures are in ms with six decimals and use the same
// nearest rank, so p50 of 1 and 3 ms is 1. With no samples they print null, and a payload finding
// of 0 prints max_payload as null.
TEST(PingSummary, JsonHasExactlyTheCountsAndFigures) {
    PingTally tally = sentTally(3);
    addRoundTrip(tally.roundTrips, 1'000'000);
    addRoundTrip(tally.roundTrips, 3'000'000);
    tally.received = 2;
    tally.duplicates = 4;
    EXPECT_EQ(jsonSummary(tally),
              "{\"transmitted\":3,\"received\":2,\"lost\":1,\"duplicates\":4,\"reordered\":0,\"corrupted\":0,\"late\":0,\"strays\":0,\"errors\":0,"
              "\"rtt_ms\":{\"min\":1.000000,\"avg\":2.000000,\"p50\":1.000000,\"p90\":3.000000,\"p99\":3.000000,"
              "\"max\":3.000000,\"mdev\":1.000000},\"jitter_ms\":2.000000}\n");
    EXPECT_EQ(jsonSummary(sentTally(2), MtuFinding{0, MtuLimit::path}),
              "{\"transmitted\":2,\"received\":0,\"lost\":2,\"duplicates\":0,\"reordered\":0,\"corrupted\":0,\"late\":0,\"strays\":0,\"errors\":0,"
              "\"rtt_ms\":{\"min\":null,\"avg\":null,\"p50\":null,\"p90\":null,\"p99\":null,\"max\":null,\"mdev\":null},"
              "\"jitter_ms\":null,\"max_payload\":null,\"limited_by\":\"path\"}\n");
}

// Builds a reply for sequence 3 with the given byte damage and original size.
CountedReply counted(ReplyVerdict verdict, std::size_t differing, std::optional<std::size_t> truncatedFrom = {}) {
    return {3, differing, truncatedFrom, verdict};
}

// Reordered and truncated marks come before corrupted, which says "byte differs" or "bytes differ"
// by count. Times are in ms with three decimals.
TEST(PingSummary, ReplyLinesCarryTheirMarks) {
    ReplyVerdict answer{ReplyKind::answer, false, 42'000};
    EXPECT_EQ(replyLine(64, "127.0.0.1:9596", counted(answer, 0)), "64 bytes from 127.0.0.1:9596: seq=3 time=0.042 ms");
    answer.reordered = true;
    EXPECT_EQ(replyLine(64, "h", counted(answer, 1)), "64 bytes from h: seq=3 time=0.042 ms (reordered) (corrupted: 1 byte differs)");
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::answer, false, 42'000}, 2)), "64 bytes from h: seq=3 time=0.042 ms (corrupted: 2 bytes differ)");
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::duplicate, false, 1'500'000}, 0)), "64 bytes from h: seq=3 time=1.500 ms (DUP!)");
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::late, false, 2'000'000'000}, 0)), "64 bytes from h: seq=3 time=2000.000 ms (late)");
    EXPECT_EQ(replyLine(2048, "h", counted({ReplyKind::answer, false, 42'000}, 1, 9000)),
              "2048 bytes from h: seq=3 time=0.042 ms (truncated: 2048 of 9000 bytes) (corrupted: 1 byte differs)");
}

}  // namespace
}  // namespace ramblet
