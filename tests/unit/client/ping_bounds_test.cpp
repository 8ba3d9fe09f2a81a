// SPDX-License-Identifier: MIT
// What keeps the client's figures true and its memory and clock sums bounded, whatever the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "pingargs.hpp"
#include "pingreport.hpp"
#include "pingtally.hpp"
#include "probe.hpp"
#include "saturating.hpp"

namespace ramblet {
namespace {

// This is the stream number stamped into every probe here, and replies are matched against it.
constexpr std::uint32_t stream = 9;
constexpr std::int64_t wait = 100'000'000;

// Returns a payload of size bytes, stamped as probe sequence of this stream, sent at sent ns.
std::vector<unsigned char> probeBytes(std::size_t size, std::uint64_t sequence, std::int64_t sent) {
    std::vector<unsigned char> payload(size);
    stampProbe(payload, {stream, sequence, sent});
    return payload;
}

// Two 9000-byte probes are sent, at 0 and 1000 ns. The first reply is cut to 2048 bytes but
// otherwise untouched. It still counts as an answer with 0 differing bytes and records the 9000 it
// came from. Its time, 0.050 ms, is 50,000 ns after the send at 0.
TEST(PingBounds, ACutReplyIsReceivedCorruptedAndMarkedCut) {
    PingTally tally;
    recordSent(tally, 9000, 0, 0);
    recordSent(tally, 9000, 1000, 1000);
    auto cut = probeBytes(9000, 0, 0);
    cut.resize(2048);
    const auto first = countProbeReply(tally, stream, cut, 50'000, 50'000, wait);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->truncatedFrom, std::optional<std::size_t>(9000));
    EXPECT_EQ(first->differing, 0u);  // what came is intact
    EXPECT_EQ(first->verdict.kind, ReplyKind::answer);
    EXPECT_EQ(replyLine(2048, "h", *first), "2048 bytes from h: seq=0 time=0.050 ms (truncated: 2048 of 9000 bytes)");

    // This copy is cut to 100 bytes with byte 60 flipped, so one byte differs. The final count of
    // 2 corrupted shows that a cut reply counts as corrupted even when nothing in it differs.
    auto cutAndFlipped = probeBytes(9000, 1, 1000);
    cutAndFlipped.resize(100);
    cutAndFlipped[60] ^= 1;
    const auto second = countProbeReply(tally, stream, cutAndFlipped, 60'000, 60'000, wait);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->differing, 1u);
    EXPECT_TRUE(second->truncatedFrom && !second->exact());
    EXPECT_EQ(tally.received, 2u);
    EXPECT_EQ(tally.corrupted, 2u);
}

// Probe 0 was sent at 0 and probe 1 at 10. At wait + 5 ns, only probe 0 is past its 100 ms, so
// only it is forgotten and counted unanswered. A reply to it afterwards is late and adds nothing
// to received.
TEST(PingBounds, ProbesPastTheirWaitAreForgottenAndTheirRepliesLate) {
    PingTally tally;
    recordSent(tally, 64, 0, 0);
    recordSent(tally, 64, 10, 10);
    forgetExpired(tally, wait + 5, wait);  // probe 0 is past its wait, probe 1 is not yet
    EXPECT_EQ(rememberedProbe(tally, 0), nullptr);
    EXPECT_NE(rememberedProbe(tally, 1), nullptr);
    EXPECT_EQ(tally.unanswered, 1u);
    const auto forgotten = countProbeReply(tally, stream, probeBytes(64, 0, 0), std::nullopt, wait + 6, wait);
    ASSERT_TRUE(forgotten.has_value());
    EXPECT_EQ(forgotten->verdict.kind, ReplyKind::late);
    EXPECT_EQ(tally.late, 1u);
    EXPECT_EQ(tally.received, 0u);
}

// Sends three times the cap plus 17 probes, one nanosecond apart. The window and the unanswered
// count both stop at the cap, while transmitted still counts every send.
TEST(PingBounds, RememberedProbesStayUnderTheCapWhateverTheRunLength) {
    PingTally tally;
    const std::uint64_t sent = PingTally::maxTrackedProbes * 3 + 17;
    for (std::uint64_t i = 0; i < sent; ++i) recordSent(tally, 64, static_cast<std::int64_t>(i), static_cast<std::int64_t>(i));
    EXPECT_EQ(tally.window.size(), PingTally::maxTrackedProbes);
    EXPECT_EQ(tally.unanswered, PingTally::maxTrackedProbes);
    EXPECT_EQ(rememberedProbe(tally, 0), nullptr);            // pushed out, though inside its wait
    EXPECT_NE(rememberedProbe(tally, sent - 1), nullptr);
    // The pushed-out probe 0 answers late. The newest probe, answered at its own send time, gives
    // an answer.
    EXPECT_EQ(countReply(tally, 0, false, std::nullopt, 100, wait).kind, ReplyKind::late);
    EXPECT_EQ(countReply(tally, sent - 1, false, std::nullopt, static_cast<std::int64_t>(sent), wait).kind,
              ReplyKind::answer);
    EXPECT_EQ(tally.transmitted, sent);
}

// RoundTripStats is filled past exactSampleCap, so only its buckets remain. p50, p90 and p99 are
// then checked against the nearest-rank value of the sorted samples, at rank ceil(p/100 × count).
// The tolerance exact/512 + 1 is half the bucket-width bound used in BucketsCoverEveryValueOnce.
// Min, max and the histogram total must stay exact, and the mean must be within one part per
// million.
TEST(PingBounds, PercentilesPastTheCapStayWithinTheStatedError) {
    std::mt19937_64 random(7);
    // exp(11), about 59,874 ns, is this distribution's median.
    std::lognormal_distribution<double> spread(11.0, 1.5);  // round trips around 60 µs, a long tail
    RoundTripStats stats;
    std::vector<std::int64_t> all;
    const std::size_t count = RoundTripStats::exactSampleCap * 2 + 3;
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<std::int64_t>(spread(random));
        all.push_back(value);
        addRoundTrip(stats, value);
    }
    // Once past the cap, the exact samples are dropped altogether.
    EXPECT_TRUE(stats.exact.empty());
    std::sort(all.begin(), all.end());
    for (const double percent : {50.0, 90.0, 99.0}) {
        const auto rank = static_cast<std::size_t>(std::ceil(percent / 100 * static_cast<double>(count)));
        const auto exact = static_cast<double>(all[rank - 1]);
        EXPECT_NEAR(roundTripPercentile(stats, percent), exact, exact / 512 + 1) << percent;
    }
    EXPECT_EQ(stats.min, all.front());
    EXPECT_EQ(stats.max, all.back());
    double sum = 0;
    for (const std::int64_t value : all) sum += static_cast<double>(value);
    EXPECT_NEAR(stats.mean, sum / static_cast<double>(count), 1e-6 * stats.mean);
    std::uint64_t rows = 0;
    for (const HistogramRow& row : histogramRows(stats)) rows += row.count;
    EXPECT_EQ(rows, count);
}

// 255, 256, 257, zero and INT64_MAX sit at or near bucket edges. Each value must land in a bucket
// below bucketCount whose range holds it. That range is no wider than low/256 + 1 and starts right
// after the previous bucket's end.
TEST(PingBounds, BucketsCoverEveryValueOnce) {
    for (const std::int64_t value : {std::int64_t{0}, std::int64_t{1}, std::int64_t{255}, std::int64_t{256},
                                     std::int64_t{257}, std::int64_t{1'000'000}, std::int64_t{123'456'789'012},
                                     INT64_MAX}) {
        const std::size_t bucket = bucketOf(value);
        ASSERT_LT(bucket, RoundTripStats::bucketCount) << value;
        EXPECT_LE(bucketLow(bucket), value);
        EXPECT_GE(bucketHigh(bucket), value);
        EXPECT_LE(static_cast<double>(bucketHigh(bucket) - bucketLow(bucket)), static_cast<double>(bucketLow(bucket)) / 256 + 1);
        if (bucket > 0) {
            EXPECT_EQ(bucketHigh(bucket - 1) + 1, bucketLow(bucket)) << value;
        }
    }
}

// Each case is part, whole and text. Enough digits are kept to show a nonzero part, so 1 in
// 10,000,000 prints 0.00001%, and 9,999,999 of 10,000,000 prints 99.99999% rather than 100%. 6/50
// prints 12% with no decimals, and 0 of 0 prints 0%.
TEST(PingBounds, LossNeverPrintsAsZeroOrAsAnExponent) {
    const std::tuple<std::uint64_t, std::uint64_t, std::string_view> cases[] = {
        {0, 5, "0%"},           {6, 50, "12%"},           {5, 5, "100%"},        {0, 0, "0%"},
        {1, 100'000, "0.001%"}, {1, 10'000'000, "0.00001%"}, {1, 3, "33.33%"},  {2, 3, "66.67%"},
        {9'999'999, 10'000'000, "99.99999%"},
    };
    for (const auto& [part, whole, text] : cases) EXPECT_EQ(percentText(part, whole), text) << part << "/" << whole;
}

// Names holding a control character or a space are quoted with backslash escapes. Colons and % are
// left as they are.
TEST(PingBounds, UnprintableHostNamesAreEscaped) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"localhost", "localhost"}, {"::1", "::1"}, {"fe80::1%lo", "fe80::1%lo"},
        {"bad\nhost", "\"bad\\nhost\""}, {"\x1b[31mred", "\"\\x1b[31mred\""}, {"a b", "\"a b\""},
    };
    for (const auto& [host, printed] : cases) EXPECT_EQ(printableHost(host), printed);
}

// The sequence is read from the quoted bytes only when at least probeNameSize of them came and the
// stream is this run's.
TEST(PingBounds, AnErrorNamesItsProbeOnlyWhenItsQuoteDoes) {
    const auto probe = probeBytes(64, 41, 0);
    const std::span<const unsigned char> bytes(probe);
    EXPECT_EQ(quotedProbeSequence(bytes, stream), std::optional<std::uint64_t>(41));
    EXPECT_EQ(quotedProbeSequence(bytes.first(probeNameSize), stream), std::optional<std::uint64_t>(41));
    EXPECT_EQ(quotedProbeSequence(bytes.first(probeNameSize - 1), stream), std::nullopt);  // too short
    EXPECT_EQ(quotedProbeSequence(bytes, stream + 1), std::nullopt);                       // another run's
}

// -i, -W and -w are each capped at 720 h, which is 2,592,000 s, and one nanosecond more is
// refused. 9223372036s and 2562047h parse as durations but exceed the cap. saturatingAdd and
// saturatingSub clamp at the int64 limits instead of wrapping.
TEST(PingBounds, DurationsStopAtThirtyDaysAndClockSumsSaturate) {
    const std::pair<std::string_view, bool> cases[] = {
        {"720h", true}, {"2592000s", true}, {"2592000.000000001s", false}, {"721h", false},
        {"9223372036s", false}, {"2562047h", false},
    };
    for (const auto& [text, accepted] : cases)
        for (const std::string_view flag : {"-i", "-W", "-w"}) {
            const std::vector<std::string_view> args{flag, text, "host"};
            EXPECT_EQ(parsePingArgs(args).has_value(), accepted) << flag << " " << text;
        }
    EXPECT_EQ(saturatingAdd(INT64_MAX - 5, 10), INT64_MAX);
    EXPECT_EQ(saturatingAdd(INT64_MIN + 5, -10), INT64_MIN);
    EXPECT_EQ(saturatingAdd(5, 10), 15);
    EXPECT_EQ(saturatingSub(INT64_MIN + 5, 10), INT64_MIN);
    EXPECT_EQ(saturatingSub(10, 5), 5);
}

}  // namespace
}  // namespace ramblet
