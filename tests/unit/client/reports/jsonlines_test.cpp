// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jsonlines.hpp"

namespace ramblet {
namespace {

using Json = nlohmann::json;

// The time is far above 2^53, so a reader that holds JSON numbers as doubles would lose its low
// digits. The checks below need it back exactly.
constexpr EventStamp someStamp{"echo.test:9596", 1'797'281'534'298'400'865};

// One line, ended by its newline and holding no other: what a reader splitting on newlines gets.
Json parsedLine(const std::string& line) {
    EXPECT_TRUE(line.ends_with('\n')) << line;
    // Together with ends_with, this holds only when the newline is the single one and comes last.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    return Json::parse(line);  // throws, failing the test, on anything but valid JSON
}

// Every event names itself, its time as a whole number of nanoseconds and the target, first and
// in that order.
void expectStamped(const std::string& line, std::string_view event) {
    const Json json = parsedLine(line);
    EXPECT_EQ(json.at("event"), event) << line;
    // This rejects a floating form such as 1.797e18, which would parse but not as an integer.
    ASSERT_TRUE(json.at("time_ns").is_number_integer()) << line;
    EXPECT_EQ(json.at("time_ns").get<std::int64_t>(), someStamp.timeNanos) << line;
    EXPECT_EQ(json.at("target"), someStamp.target) << line;
    // The raw text is compared because nlohmann::json keeps keys sorted, not in their written
    // order. This prefix checks the order and that no spaces follow the separators.
    const std::string start = R"({"event":")" + std::string(event) + R"(","time_ns":1797281534298400865,"target":"echo.test:9596",)";
    EXPECT_TRUE(line.starts_with(start)) << line;
}

// A reply is timed only when a round trip is given; otherwise the round trip is 0. In the cases
// below, a nonzero `differing` turns an answer into "corrupted".
CountedReply counted(ReplyKind kind, std::uint64_t sequence, std::optional<std::int64_t> roundTrip,
                     std::size_t differing = 0, std::optional<ReplyMark> mark = std::nullopt) {
    CountedReply reply;
    reply.match.sequence = sequence;
    reply.match.differing = differing;
    reply.verdict.kind = kind;
    reply.verdict.timed = roundTrip.has_value();
    reply.verdict.roundTrip = roundTrip.value_or(0);
    reply.mark = mark;
    return reply;
}

TEST(JsonLines, EachReplyVerdictWithItsProbeRoundTripAndMark) {
    struct Case {
        std::string name;
        ReplyEvent reply;
        Json expected;  // the fields after the stamp
    };
    // The reply was cut short, with no bytes differing, yet it is still reported as corrupted. Its
    // 1'000 ns round trip becomes 0.001 ms.
    CountedReply cut = counted(ReplyKind::answer, 4, 1'000);
    cut.match.truncatedFrom = 1400;
    CountedReply reordered = counted(ReplyKind::answer, 2, 2'500'000);
    reordered.verdict.reordered = true;
    // rtt_ms is nanoseconds divided by a million, so 42'123 gives 0.042123. The mark prints the
    // first of its two values in hex, so ReplyMark{0x01, 0x00} shows as "0x01". An untimed reply
    // gives null, and a reply with no match is "stray" with a null seq.
    const Case cases[] = {
        {"answer", {64, counted(ReplyKind::answer, 3, 42'123, 0, ReplyMark{0xb8, 0xb8})},
         {{"verdict", "answer"}, {"seq", 3}, {"reordered", false}, {"rtt_ms", 0.042123}, {"bytes", 64}, {"mark", "0xb8"}}},
        {"corrupted", {64, counted(ReplyKind::answer, 5, 1'000'000, 2)},
         {{"verdict", "corrupted"}, {"seq", 5}, {"reordered", false}, {"rtt_ms", 1.0}, {"bytes", 64}, {"mark", nullptr}}},
        {"cut short", {24, cut},
         {{"verdict", "corrupted"}, {"seq", 4}, {"reordered", false}, {"rtt_ms", 0.001}, {"bytes", 24}, {"mark", nullptr}}},
        {"reordered", {64, reordered},
         {{"verdict", "answer"}, {"seq", 2}, {"reordered", true}, {"rtt_ms", 2.5}, {"bytes", 64}, {"mark", nullptr}}},
        {"duplicate", {64, counted(ReplyKind::duplicate, 7, 3'000'000, 0, ReplyMark{0x01, 0x00})},
         {{"verdict", "duplicate"}, {"seq", 7}, {"reordered", false}, {"rtt_ms", 3.0}, {"bytes", 64}, {"mark", "0x01"}}},
        {"late, timed", {64, counted(ReplyKind::late, 1, 1'500'000'000)},
         {{"verdict", "late"}, {"seq", 1}, {"reordered", false}, {"rtt_ms", 1500.0}, {"bytes", 64}, {"mark", nullptr}}},
        {"late, forgotten", {64, counted(ReplyKind::late, 9, std::nullopt)},
         {{"verdict", "late"}, {"seq", 9}, {"reordered", false}, {"rtt_ms", nullptr}, {"bytes", 64}, {"mark", nullptr}}},
        {"to no probe", {64, counted(ReplyKind::corruptedNoProbe, 0, std::nullopt, 3, ReplyMark{0, 0})},
         {{"verdict", "corrupted to no probe"}, {"seq", nullptr}, {"reordered", false}, {"rtt_ms", nullptr}, {"bytes", 64},
          {"mark", "0x00"}}},
        {"stray", {5, std::nullopt},
         {{"verdict", "stray"}, {"seq", nullptr}, {"reordered", false}, {"rtt_ms", nullptr}, {"bytes", 5}, {"mark", nullptr}}},
    };
    for (const Case& c : cases) {
        const std::string line = replyEventLine(someStamp, c.reply);
        expectStamped(line, "reply");
        Json fields = parsedLine(line);
        // With the stamp removed, the remaining fields must equal the expected object exactly, so
        // any extra field fails the case.
        for (const char* stamp : {"event", "time_ns", "target"}) fields.erase(stamp);
        EXPECT_EQ(fields, c.expected) << c.name << ": " << line;
    }
}

TEST(JsonLines, ProbeSentRefusedUnansweredAndErrorEvents) {
    const std::string sent = sentEventLine(someStamp, 12, 1400);
    expectStamped(sent, "sent");
    EXPECT_EQ(parsedLine(sent).at("seq"), 12);
    EXPECT_EQ(parsedLine(sent).at("bytes"), 1400);

    // A refused send is reported as an "error" event with no offender and the text of its errno.
    const std::string refused = refusedSendEventLine(someStamp, 13, ENETUNREACH);
    expectStamped(refused, "error");
    EXPECT_EQ(parsedLine(refused).at("seq"), 13);
    EXPECT_TRUE(parsedLine(refused).at("offender").is_null());
    EXPECT_EQ(parsedLine(refused).at("words"), "network is unreachable");

    const std::string unanswered = unansweredEventLine(someStamp, 14);
    expectStamped(unanswered, "unanswered");
    EXPECT_EQ(parsedLine(unanswered).at("seq"), 14);

    in_addr router{};
    ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.7", &router), 1);
    // ICMP type 11 is time exceeded. The offender prints as a bare address, with no port.
    const ErrorEvent known{15, {ErrorOrigin::icmp, 11, 0, 0, EHOSTUNREACH}, ipv4Endpoint(router, 0)};
    const std::string error = errorEventLine(someStamp, known);
    expectStamped(error, "error");
    EXPECT_EQ(parsedLine(error).at("seq"), 15);
    EXPECT_EQ(parsedLine(error).at("offender"), "192.0.2.7");
    EXPECT_EQ(parsedLine(error).at("words"), "Time to live exceeded");

    // A quote too short to name its probe, from no one the kernel named.
    const std::string anonymous = errorEventLine(someStamp, {std::nullopt, {ErrorOrigin::local, 0, 0, 0, ECONNREFUSED}, {}});
    // A missing sequence and a missing offender both come out as null rather than being left out.
    EXPECT_TRUE(parsedLine(anonymous).at("seq").is_null());
    EXPECT_TRUE(parsedLine(anonymous).at("offender").is_null());
    EXPECT_EQ(parsedLine(anonymous).at("words"), "connection refused");
}

TEST(JsonLines, TheSummaryKeepsEveryFieldOfTheRunsObjectAfterTheStamp) {
    const std::string summary =
        R"({"version":"0.2.0","target":"echo.test:9596","address":"192.0.2.1","transmitted":3,"received":2,"rtt_ms":{"min":0.1,"max":null},"reply_marks":{}})"
        "\n";
    // ordered_json keeps the run's keys in their given order. The target is dropped from them
    // because the stamp already carries it.
    const std::string line = summaryEventLine(someStamp, nlohmann::ordered_json::parse(summary));
    expectStamped(line, "summary");
    // The target is not repeated, and the rest keep the order they had.
    EXPECT_EQ(line, R"({"event":"summary","time_ns":1797281534298400865,"target":"echo.test:9596","version":"0.2.0",)"
                    R"("address":"192.0.2.1","transmitted":3,"received":2,"rtt_ms":{"min":0.1,"max":null},"reply_marks":{}})"
                    "\n");
}

TEST(JsonLines, BytesThatAreNotUtf8ComeOutReplaced) {
    // The bytes 0xff and 0xfe are not valid UTF-8, while the newline and quotes are valid but must
    // be escaped.
    const std::string target = "bad\xff\xfe" "name\n\"quoted\"";
    const EventStamp stamp{target, 1};
    // The check covers four event kinds, including a stray reply and an empty summary.
    for (const std::string& line : {sentEventLine(stamp, 0, 64), unansweredEventLine(stamp, 0),
                                    replyEventLine(stamp, {64, std::nullopt}), summaryEventLine(stamp, nlohmann::ordered_json::object())}) {
        const Json json = parsedLine(line);  // one line: the newline in the name is escaped
        // Each invalid byte becomes one U+FFFD, encoded as EF BF BD, while the newline and quotes
        // come back unchanged.
        EXPECT_EQ(json.at("target"), "bad\xEF\xBF\xBD\xEF\xBF\xBDname\n\"quoted\"") << line;
    }
}

}  // namespace
}  // namespace ramblet
