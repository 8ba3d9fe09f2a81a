// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <vector>

#include "pingreport.hpp"
#include "probefixtures.hpp"

namespace ramblet {
namespace {

CountedReply counted(ReplyVerdict verdict, std::size_t differing, std::optional<std::size_t> truncatedFrom = {}) {
    return {{3, differing, truncatedFrom}, verdict};
}

TEST(PingSummary, PercentilesDeviationAndJitterFollowTheirDefinitions) {
    PingTally tally = sentTally(101);
    // Round trips 1..100 µs, in send order 100, 99, ... 1; probe 100 lost.
    for (std::uint64_t i = 0; i < 100; ++i) addRoundTrip(tally.roundTrips, static_cast<std::int64_t>(100 - i) * 1000);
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

// A tally of `sent` probes, every wait run out, answered with these round trips (nanoseconds).
PingTally answeredTally(std::size_t sent, const std::vector<std::int64_t>& roundTrips) {
    PingTally tally = settledTally(sent);
    for (const std::int64_t rtt : roundTrips) addRoundTrip(tally.roundTrips, rtt);
    tally.received = roundTrips.size();
    return tally;
}

RunFacts someFacts() {
    RunFacts facts;
    facts.target = "echo.example:9596";
    facts.address = "192.0.2.7";
    facts.port = 9596;
    facts.startReal = 1'797'277'284'123'456'789;
    facts.version = "1.2.3";
    return facts;
}

nlohmann::json parsedSummary(const PingTally& tally, const RunFacts& facts = someFacts(),
                             const std::optional<MtuFinding>& mtu = std::nullopt) {
    const std::string text = jsonSummary(tally, facts, mtu);
    EXPECT_TRUE(text.ends_with("}\n")) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    return nlohmann::json::parse(text);  // throws, failing the test, on anything but valid JSON
}

// ping's lines word for word, then ours, each only when it has something to say. Whole texts, so
// that a line out of place or one too many shows.
TEST(PingSummary, PingsLinesFirstThenOurs) {
    const auto with = [](PingTally tally, auto change) {
        change(tally);
        return tally;
    };
    std::vector<std::int64_t> thousand;
    for (std::int64_t i = 1; i <= 1000; ++i) thousand.push_back(i * 1000);
    const std::string head = "\n--- h:9596 ramblet-ping statistics ---\n";
    struct Case {
        std::string_view what;
        PingTally tally;
        std::string expected;
    };
    const Case cases[] = {
        {"no reply: no rtt line", settledTally(5), head + "5 packets transmitted, 0 received, 100% packet loss, time 7ms\n"},
        {"one reply: no jitter", answeredTally(1, {42'000}),
         head + "1 packets transmitted, 1 received, 0% packet loss, time 7ms\n"
                "rtt min/avg/max/mdev = 0.042/0.042/0.042/0.000 ms\n"
                "percentiles p50/p90/p99/p99.9 = 0.042/0.042/0.042/0.042 ms\n"},
        {"duplicates and errors as ping counts them",
         with(answeredTally(3, {1'000'000, 2'000'000, 3'000'000}), [](PingTally& t) { t.duplicates = 2, t.errors = 1; }),
         head + "3 packets transmitted, 3 received, +2 duplicates, +1 errors, 0% packet loss, time 7ms\n"
                "rtt min/avg/max/mdev = 1.000/2.000/3.000/0.816 ms\n"
                "percentiles p50/p90/p99/p99.9 = 2.000/3.000/3.000/3.000 ms\n"
                "jitter 1.000 ms\n"},
        {"a loss that is no whole percent", answeredTally(9, {1'000'000, 1'000'000, 1'000'000, 1'000'000, 1'000'000}),
         head + "9 packets transmitted, 5 received, 44.44% packet loss, time 7ms\n"
                "rtt min/avg/max/mdev = 1.000/1.000/1.000/0.000 ms\n"
                "percentiles p50/p90/p99/p99.9 = 1.000/1.000/1.000/1.000 ms\n"
                "jitter 0.000 ms\n"},
        {"p99.9 is its own rank", answeredTally(1000, thousand),
         head + "1000 packets transmitted, 1000 received, 0% packet loss, time 7ms\n"
                "rtt min/avg/max/mdev = 0.001/0.500/1.000/0.289 ms\n"
                "percentiles p50/p90/p99/p99.9 = 0.500/0.900/0.990/0.999 ms\n"
                "jitter 0.001 ms\n"},
        {"our counts, the host's drops, stopped probes and reply marks",
         with(answeredTally(4, {2'000'000}),
              [](PingTally& t) {
                  t.strays = 2, t.late = 1, t.droppedByHost = 7;
                  t.repliesByMark = {{0xb8, 1}, {0x00, 3}};
              }),
         head + "4 packets transmitted, 1 received, 75% packet loss, time 7ms\n"
                "rtt min/avg/max/mdev = 2.000/2.000/2.000/0.000 ms\n"
                "reordered 0, corrupted 0, corrupted to no probe 0, late 1, strays 2\n"
                "dropped by this host 7\n"
                "percentiles p50/p90/p99/p99.9 = 2.000/2.000/2.000/2.000 ms\n"
                "reply marks: 0x00 x3, 0xb8 x1\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summaryText("h:9596", c.tally, 7'654'321, false), c.expected) << c.what;
        // The histogram comes last, and only when asked for (not with -q).
        EXPECT_EQ(summaryText("h:9596", c.tally, 7'654'321, true), c.expected + histogramText(c.tally.roundTrips))
            << c.what;
    }
    const std::string full = summaryText("h", answeredTally(3, {1'000'000, 2'000'000, 3'000'000}), 0, true);
    EXPECT_NE(full.find("jitter 1.000 ms\nround trips (ms):\n     1.000 - 1.442 "), std::string::npos) << full;
}

TEST(PingSummary, StartTimeIsUtcToTheMillisecond) {
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1'797'277'284'123'456'789, "2026-12-14T19:41:24.123Z"},
        {1'797'277'284'999'999'999, "2026-12-14T19:41:24.999Z"},  // cut, not rounded into the next second
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& [nanos, text] : cases) EXPECT_EQ(utcTimeText(nanos), text) << nanos;
}

// Every field with its type; null exactly where there is no data.
TEST(PingSummary, JsonStandsAloneWithNullsWhereThereIsNoData) {
    using Type = nlohmann::json::value_t;
    const nlohmann::json two = parsedSummary(
        [] {
            PingTally t = answeredTally(3, {1'000'000, 3'000'000});
            t.duplicates = 4, t.droppedByHost = 5;
            t.repliesByMark = {{0x00, 1}, {0xb8, 1}};
            return t;
        }());
    const std::pair<std::string_view, Type> fields[] = {
        {"version", Type::string},   {"target", Type::string},     {"address", Type::string},
        {"port", Type::number_unsigned}, {"start", Type::string},  {"settings", Type::object},
        {"transmitted", Type::number_unsigned}, {"received", Type::number_unsigned}, {"lost", Type::number_unsigned},
        {"loss_percent", Type::number_float},   {"duplicates", Type::number_unsigned}, {"reordered", Type::number_unsigned},
        {"corrupted", Type::number_unsigned},   {"late", Type::number_unsigned},       {"strays", Type::number_unsigned},
        {"errors", Type::number_unsigned},      {"corrupted_no_probe", Type::number_unsigned},
        {"unanswered_when_stopped", Type::number_unsigned}, {"dropped_by_host", Type::number_unsigned},
        {"rtt_ms", Type::object}, {"jitter_ms", Type::number_float}, {"rate", Type::object}, {"reply_marks", Type::object},
    };
    ASSERT_EQ(two.size(), std::size(fields)) << two.dump();
    for (const auto& [key, type] : fields) EXPECT_EQ(two.at(std::string(key)).type(), type) << key;
    EXPECT_EQ(two["version"], "1.2.3");
    EXPECT_EQ(two["target"], "echo.example:9596");
    EXPECT_EQ(two["address"], "192.0.2.7");
    EXPECT_EQ(two["port"], 9596);
    EXPECT_EQ(two["start"], "2026-12-14T19:41:24.123Z");
    EXPECT_EQ(two["transmitted"], 3);
    EXPECT_EQ(two["received"], 2);
    EXPECT_EQ(two["lost"], 1);
    EXPECT_DOUBLE_EQ(two["loss_percent"].get<double>(), 100.0 / 3);
    EXPECT_EQ(two["duplicates"], 4);
    EXPECT_EQ(two["dropped_by_host"], 5);
    EXPECT_EQ(two["rtt_ms"], nlohmann::json::parse(
        R"({"min":1.0,"avg":2.0,"p50":1.0,"p90":3.0,"p99":3.0,"p99_9":3.0,"max":3.0,"mdev":1.0})"));
    for (const auto& [key, value] : two["rtt_ms"].items()) EXPECT_TRUE(value.is_number_float()) << key;
    EXPECT_DOUBLE_EQ(two["jitter_ms"].get<double>(), 2.0);
    EXPECT_EQ(two["rate"], nlohmann::json::parse(R"({"asked_per_s":null,"sent_per_s":null,"sending_s":null})"));
    EXPECT_EQ(two["reply_marks"], nlohmann::json::parse(R"({"0x00":1,"0xb8":1})"));

    // One round trip: figures, but no jitter (a difference needs two).
    const nlohmann::json one = parsedSummary(answeredTally(1, {42'000}));
    EXPECT_DOUBLE_EQ(one["rtt_ms"]["p99_9"].get<double>(), 0.042);
    EXPECT_TRUE(one["jitter_ms"].is_null());
    EXPECT_EQ(one["loss_percent"], 0.0);

    // No reply: no round-trip figure at all, loss 100, no marks, and the search's finding.
    const nlohmann::json none = parsedSummary(settledTally(2), someFacts(), MtuFinding{0, MtuLimit::path});
    for (const auto& [key, value] : none["rtt_ms"].items()) EXPECT_TRUE(value.is_null()) << key;
    EXPECT_EQ(none["rtt_ms"].size(), 8u);
    EXPECT_TRUE(none["jitter_ms"].is_null());
    EXPECT_EQ(none["loss_percent"], 100.0);
    EXPECT_EQ(none["reply_marks"], nlohmann::json::object());
    EXPECT_TRUE(none["max_payload"].is_null());
    EXPECT_EQ(none["limited_by"], "path");
    EXPECT_EQ(none["target"], "echo.example:9596");  // a search's JSON stands alone too
    EXPECT_EQ(parsedSummary(settledTally(2), someFacts(), MtuFinding{1372, MtuLimit::interface})["max_payload"], 1372);

    // Stopped while both probes were within their wait: none lost, and no loss to state.
    PingTally stopped = sentTally(2);
    closeRun(stopped, sentAt(1), 1'000'000'000);
    const nlohmann::json cut = parsedSummary(stopped);
    EXPECT_EQ(cut["unanswered_when_stopped"], 2);
    EXPECT_EQ(cut["lost"], 0);
    EXPECT_TRUE(cut["loss_percent"].is_null()) << cut.dump();
    // Nor with nothing sent.
    EXPECT_TRUE(parsedSummary(PingTally{})["loss_percent"].is_null());
}

TEST(PingSummary, JsonSettingsAreNullWhereNotSet) {
    const nlohmann::json plain = parsedSummary(settledTally(1))["settings"];
    EXPECT_EQ(plain, nlohmann::json::parse(R"({"count":null,"interval_ms":1000.0,"wait_ms":1000.0,"deadline_ms":null,
        "size":64,"family":null,"ttl":null,"tos":null,"source":null,"source_port":null,"preload":null,"flood":false})"));

    RunFacts facts = someFacts();
    PingSettings& s = facts.settings;
    s.count = 5, s.interval = std::chrono::microseconds(200), s.wait = std::chrono::milliseconds(1500);
    s.deadline = std::chrono::seconds(3), s.size = 1200, s.ipv6Only = true, s.ttl = 7, s.tos = 0xb8;
    s.source = "eth0", s.sourcePort = 40000, s.preload = 3, s.flood = true;
    EXPECT_EQ(parsedSummary(settledTally(1), facts)["settings"],
              nlohmann::json::parse(R"({"count":5,"interval_ms":0.2,"wait_ms":1500.0,"deadline_ms":3000.0,
        "size":1200,"family":"ipv6","ttl":7,"tos":184,"source":"eth0","source_port":40000,"preload":3,"flood":true})"));
    s.ipv6Only = false, s.ipv4Only = true;
    EXPECT_EQ(parsedSummary(settledTally(1), facts)["settings"]["family"], "ipv4");
}

// A host name comes from the command line: whatever its bytes, the JSON stays JSON.
TEST(PingSummary, JsonOfAnyHostNameIsValid) {
    const std::pair<std::string, std::string> cases[] = {
        {"bad\nhost\x01:9596", "bad\nhost\x01:9596"},
        {"quote\"back\\slash:1", "quote\"back\\slash:1"},
        {"caf\xc3\xa9:9596", "caf\xc3\xa9:9596"},
        {"\xff\xfe:9596", "\xef\xbf\xbd\xef\xbf\xbd:9596"},  // not UTF-8: each byte U+FFFD
        {"cut\xc3", "cut\xef\xbf\xbd"},
    };
    for (const auto& [typed, read] : cases) {
        RunFacts facts = someFacts();
        facts.target = typed;
        facts.settings.source = typed;
        const std::string text = jsonSummary(settledTally(1), facts);
        EXPECT_EQ(text.find_first_of(std::string("\n\x01", 2)), text.size() - 1) << text;  // control bytes escaped
        const nlohmann::json json = nlohmann::json::parse(text);
        EXPECT_EQ(json["target"], read);
        EXPECT_EQ(json["settings"]["source"], read);
    }
}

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
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::corruptedNoProbe, false, 0, false}, 0)), "64 bytes from h: corrupted reply to no probe");
    EXPECT_EQ(replyLine(2048, "h", counted({ReplyKind::answer, false, 42'000, true}, 1, 9000)),
              "2048 bytes from h: seq=3 time=0.042 ms (truncated: 2048 of 9000 bytes) (corrupted: 1 byte differs)");
}

// Loss counts only probes whose wait ran out; our figures get their lines only when there are
// any; the rate is remarked on only when the one sent strays from the one asked.
TEST(PingSummary, StoppedProbesCorruptedRepliesAndTheRateKept) {
    struct Case {
        std::uint64_t unansweredWhenStopped, corruptedNoProbe;
        std::optional<SendingPace> pace;
        std::string lines, rateLine;
        double lossPercent;
    };
    const Case cases[] = {
        {0, 0, std::nullopt,
         "4 packets transmitted, 1 received, 75% packet loss, time 5ms\n"
         "rtt min/avg/max/mdev = 0.001/0.001/0.001/0.000 ms\n",
         "", 75},
        {1, 2, SendingPace{1'000'000, 4'000'000},
         "4 packets transmitted, 1 received, 66.67% packet loss, time 5ms\n"
         "rtt min/avg/max/mdev = 0.001/0.001/0.001/0.000 ms\n"
         "reordered 0, corrupted 0, corrupted to no probe 2, late 0, strays 0\n"
         "unanswered when stopped 1\n",
         "", 200.0 / 3},
        {3, 0, SendingPace{200'000, 4'000'000},
         "4 packets transmitted, 1 received, 0% packet loss, time 5ms\n"
         "rtt min/avg/max/mdev = 0.001/0.001/0.001/0.000 ms\n"
         "unanswered when stopped 3\n",
         "rate: asked 5000/s, sent 1000/s over 0.004 s\n", 0},
        {0, 0, SendingPace{3'000'000, 12'120'000}, "", "", 75},       // 333.3 and 330.0 per second: within the margin
        {0, 0, SendingPace{3'000'000, 12'600'000}, "", "rate: asked 333/s, sent 317/s over 0.013 s\n", 75},
        {0, 0, SendingPace{0, 4'000'000}, "", "", 75},                  // no interval asked
    };
    for (const Case& c : cases) {
        PingTally tally = sentTally(4);
        tally.received = 1;
        addRoundTrip(tally.roundTrips, 1000);
        closeRun(tally, sentAt(3), 100'000'000);  // all four still within their wait ...
        tally.unansweredWhenStopped = c.unansweredWhenStopped;  // ... of which these, say
        tally.corruptedNoProbe = c.corruptedNoProbe;
        if (c.pace) recordPace(tally, *c.pace);
        const std::string text = summaryText("h", tally, 5'000'000, true);
        if (!c.lines.empty()) {
            EXPECT_NE(text.find("---\n" + c.lines + "percentiles "), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("rate:") != std::string::npos, !c.rateLine.empty()) << text;
        if (!c.rateLine.empty()) {
            EXPECT_NE(text.find("\n" + c.rateLine), std::string::npos) << text;
        }
        const nlohmann::json json = parsedSummary(tally);
        EXPECT_EQ(json["unanswered_when_stopped"], c.unansweredWhenStopped);
        EXPECT_EQ(json["corrupted_no_probe"], c.corruptedNoProbe);
        EXPECT_DOUBLE_EQ(json["loss_percent"].get<double>(), c.lossPercent);
    }
    PingTally paced = sentTally(3);
    recordPace(paced, {3'000'000, 12'500'000});
    EXPECT_EQ(parsedSummary(paced)["rate"],
              nlohmann::json::parse(R"({"asked_per_s":333.333333,"sent_per_s":240,"sending_s":0.0125})"));
    // A whole rate is a whole number, as scripts read it.
    EXPECT_NE(jsonSummary(paced, someFacts()).find("\"sent_per_s\":240,"), std::string::npos);
}

TEST(PingBounds, LossNeverPrintsAsZeroOrAsAnExponent) {
    const std::tuple<std::uint64_t, std::uint64_t, std::string_view> cases[] = {
        {0, 5, "0%"},           {6, 50, "12%"},           {5, 5, "100%"},        {0, 0, "0%"},
        {1, 100'000, "0.001%"}, {1, 10'000'000, "0.00001%"}, {1, 3, "33.33%"},  {2, 3, "66.67%"},
        {9'999'999, 10'000'000, "99.99999%"},
    };
    for (const auto& [part, whole, text] : cases) EXPECT_EQ(percentText(part, whole), text) << part << "/" << whole;
}

}  // namespace
}  // namespace ramblet
