// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "pingreport.hpp"
#include "probefixtures.hpp"

namespace ramblet {
namespace {

// Reply for sequence 3. Sequence, damage and original size sit in an inner brace, with the verdict
// after it.
CountedReply counted(ReplyVerdict verdict, std::size_t differing, std::optional<std::size_t> truncatedFrom = {}) {
    return {{3, differing, truncatedFrom}, verdict};
}

// Percentiles use nearest rank, so p50 of 1..100 µs is 50 µs. mdev is the population standard
// deviation, about 28.866 µs. Successive samples are all 1 µs apart, which jitter reports. A
// single sample gives 0 for both.
TEST(PingSummary, PercentilesDeviationAndJitterFollowTheirDefinitions) {
    PingTally tally = sentTally(101);
    // Round trips 1..100 µs, in send order 100, 99, ... 1; probe 100 lost.
    for (std::uint64_t i = 0; i < 100; ++i) addRoundTrip(tally.roundTrips, static_cast<std::int64_t>(100 - i) * 1000);
    // received is set by hand, since addRoundTrip only feeds roundTrips.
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

// lost is 3 − 2. droppedByHost appears as dropped_by_host. With no pace recorded, every rate field
// is null.
TEST(PingSummary, JsonHasExactlyTheCountsAndFigures) {
    PingTally tally = settledTally(3);
    addRoundTrip(tally.roundTrips, 1'000'000);
    addRoundTrip(tally.roundTrips, 3'000'000);
    tally.received = 2;
    tally.duplicates = 4;
    tally.droppedByHost = 5;
    EXPECT_EQ(jsonSummary(tally),
              "{\"transmitted\":3,\"received\":2,\"lost\":1,\"duplicates\":4,\"reordered\":0,\"corrupted\":0,\"late\":0,\"strays\":0,\"errors\":0,"
              "\"corrupted_no_probe\":0,\"unanswered_when_stopped\":0,"
              "\"dropped_by_host\":5,"
              "\"rtt_ms\":{\"min\":1.000000,\"avg\":2.000000,\"p50\":1.000000,\"p90\":3.000000,\"p99\":3.000000,"
              "\"max\":3.000000,\"mdev\":1.000000},\"jitter_ms\":2.000000,"
              "\"rate\":{\"asked_per_s\":null,\"sent_per_s\":null,\"sending_s\":null}}\n");
    // With no samples, every time figure is null, and a payload finding of 0 prints max_payload as
    // null beside its limit.
    EXPECT_EQ(jsonSummary(settledTally(2), MtuFinding{0, MtuLimit::path}),
              "{\"transmitted\":2,\"received\":0,\"lost\":2,\"duplicates\":0,\"reordered\":0,\"corrupted\":0,\"late\":0,\"strays\":0,\"errors\":0,"
              "\"corrupted_no_probe\":0,\"unanswered_when_stopped\":0,"
              "\"dropped_by_host\":0,"
              "\"rtt_ms\":{\"min\":null,\"avg\":null,\"p50\":null,\"p90\":null,\"p99\":null,\"max\":null,\"mdev\":null},"
              "\"jitter_ms\":null,\"rate\":{\"asked_per_s\":null,\"sent_per_s\":null,\"sending_s\":null},"
              "\"max_payload\":null,\"limited_by\":\"path\"}\n");
}

// When the verdict's fourth field is false, the line has no time.
TEST(PingSummary, ReplyLinesCarryTheirMarks) {
    ReplyVerdict answer{ReplyKind::answer, false, 42'000, true};
    EXPECT_EQ(replyLine(64, "127.0.0.1:9596", counted(answer, 0)), "64 bytes from 127.0.0.1:9596: seq=3 time=0.042 ms");
    answer.reordered = true;
    EXPECT_EQ(replyLine(64, "h", counted(answer, 1)), "64 bytes from h: seq=3 time=0.042 ms (reordered) (corrupted: 1 byte differs)");
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::answer, false, 42'000, true}, 2)), "64 bytes from h: seq=3 time=0.042 ms (corrupted: 2 bytes differ)");
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::duplicate, false, 1'500'000, true}, 0)), "64 bytes from h: seq=3 time=1.500 ms (DUP!)");
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::late, false, 2'000'000'000, true}, 0)), "64 bytes from h: seq=3 time=2000.000 ms (late)");
    // Too old to time: no time at all rather than a made-up one.
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::late, false, 0, false}, 0)), "64 bytes from h: seq=3 (late)");
    // A corrupted reply that names no probe prints without a sequence.
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::corruptedNoProbe, false, 0, false}, 0)), "64 bytes from h: corrupted reply to no probe");
    EXPECT_EQ(replyLine(2048, "h", counted({ReplyKind::answer, false, 42'000, true}, 1, 9000)),
              "2048 bytes from h: seq=3 time=0.042 ms (truncated: 2048 of 9000 bytes) (corrupted: 1 byte differs)");
}

// The first line names the new figures only when there are any; loss counts only probes whose
// wait ran out; the rate is remarked on only when the one sent strays from the one asked.
TEST(PingSummary, StoppedProbesCorruptedRepliesAndTheRateKept) {
    struct Case {
        std::uint64_t unansweredWhenStopped, corruptedNoProbe;
        std::optional<SendingPace> pace;
        std::string firstLine, rateLine;
    };
    // There are four probes and one reply. Probes unanswered when stopped are left out of loss: 1
    // such probe gives 2 of 3 lost (66.67%), and 3 give 0 of 1. The asked rate is 1 s over the
    // interval, so 200 µs gives 5000/s. The sent rate is 4 probes over the sending time, so 4 ms
    // gives 1000/s. At 12.12 ms that is 330/s against 333, too close to print, while 12.6 ms gives
    // 317/s and prints. An interval of 0 prints no rate.
    const Case cases[] = {
        {0, 0, std::nullopt, "4 probes transmitted, 1 received, 75% loss, 0 duplicates, 0 reordered, 0 corrupted, 0 late, time 5ms", ""},
        {1, 2, SendingPace{1'000'000, 4'000'000},
         "4 probes transmitted, 1 received, 66.67% loss, 0 duplicates, 0 reordered, 0 corrupted, 0 late, 2 corrupted to no "
         "probe, 1 unanswered when stopped, time 5ms",
         ""},
        {3, 0, SendingPace{200'000, 4'000'000},
         "4 probes transmitted, 1 received, 0% loss, 0 duplicates, 0 reordered, 0 corrupted, 0 late, 3 unanswered when "
         "stopped, time 5ms",
         "rate: asked 5000/s, sent 1000/s over 0.004 s\n"},
        {0, 0, SendingPace{3'000'000, 12'120'000}, "", ""},       // 333.3 and 330.0 per second: within the margin
        {0, 0, SendingPace{3'000'000, 12'600'000}, "", "rate: asked 333/s, sent 317/s over 0.013 s\n"},
        {0, 0, SendingPace{0, 4'000'000}, "", ""},                  // no interval asked
    };
    for (const Case& c : cases) {
        PingTally tally = sentTally(4);
        tally.received = 1;
        addRoundTrip(tally.roundTrips, 1000);
        // The run is closed at the last send time, then each case's counts are written in
        // directly.
        closeRun(tally, sentAt(3), 100'000'000);  // all four still within their wait ...
        tally.unansweredWhenStopped = c.unansweredWhenStopped;  // ... of which these, say
        tally.corruptedNoProbe = c.corruptedNoProbe;
        if (c.pace) recordPace(tally, *c.pace);
        // The last argument, 5,000,000 ns, becomes "time 5ms" in the first line.
        const std::string text = summaryText("h", tally, 5'000'000);
        if (!c.firstLine.empty()) {
            EXPECT_NE(text.find("\n" + c.firstLine + "\n"), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("rate:") != std::string::npos, !c.rateLine.empty()) << text;
        if (!c.rateLine.empty()) {
            EXPECT_NE(text.find("\n" + c.rateLine), std::string::npos) << text;
        }
        const std::string json = jsonSummary(tally);
        EXPECT_NE(json.find("\"unanswered_when_stopped\":" + std::to_string(c.unansweredWhenStopped)), std::string::npos);
        EXPECT_NE(json.find("\"corrupted_no_probe\":" + std::to_string(c.corruptedNoProbe)), std::string::npos);
    }
    // Three probes over 12.5 ms give 240/s. sending_s keeps six decimals, while the text line
    // rounds it to three.
    PingTally paced = sentTally(3);
    recordPace(paced, {3'000'000, 12'500'000});
    EXPECT_NE(jsonSummary(paced).find("\"rate\":{\"asked_per_s\":333.333333,\"sent_per_s\":240,\"sending_s\":0.012500}"),
              std::string::npos)
        << jsonSummary(paced);
}

// Nonzero parts keep enough digits never to show as 0%, and 9,999,999 of 10,000,000 stays below
// 100%. Round results such as 6/50 drop their decimals.
TEST(PingBounds, LossNeverPrintsAsZeroOrAsAnExponent) {
    const std::tuple<std::uint64_t, std::uint64_t, std::string_view> cases[] = {
        {0, 5, "0%"},           {6, 50, "12%"},           {5, 5, "100%"},        {0, 0, "0%"},
        {1, 100'000, "0.001%"}, {1, 10'000'000, "0.00001%"}, {1, 3, "33.33%"},  {2, 3, "66.67%"},
        {9'999'999, 10'000'000, "99.99999%"},
    };
    for (const auto& [part, whole, text] : cases) EXPECT_EQ(percentText(part, whole), text) << part << "/" << whole;
}

// Names with control characters or spaces are quoted and escaped, while colons and % pass through.
TEST(PingBounds, UnprintableHostNamesAreEscaped) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"localhost", "localhost"}, {"::1", "::1"}, {"fe80::1%lo", "fe80::1%lo"},
        {"bad\nhost", "\"bad\\nhost\""}, {"\x1b[31mred", "\"\\x1b[31mred\""}, {"a b", "\"a b\""},
    };
    for (const auto& [host, printed] : cases) EXPECT_EQ(printableHost(host), printed);
}

}  // namespace
}  // namespace ramblet
