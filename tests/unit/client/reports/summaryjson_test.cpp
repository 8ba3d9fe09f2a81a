// SPDX-License-Identifier: MIT
// A run's summary as JSON: a plain run's object, one target's with its flows, several targets'.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "probefixtures.hpp"
#include "summaryfixtures.hpp"
#include "jsonlines.hpp"
#include "summaryjson.hpp"

namespace ramblet {
namespace {

// A tally of `sent` probes, every wait run out, answered with these round trips (nanoseconds).
PingTally answeredTally(std::size_t sent, const std::vector<std::int64_t>& roundTrips) {
    PingTally tally = settledTally(sent);
    for (const std::int64_t rtt : roundTrips) addRoundTrip(tally.roundTrips, rtt);
    tally.received = roundTrips.size();
    return tally;
}

nlohmann::json parsedSummary(const PingTally& tally, const RunPlan& plan = {},
                             const std::optional<MtuFinding>& mtu = std::nullopt,
                             const RunTarget& target = echoTarget()) {
    const std::string text = jsonSummary(plainSummary(tally, plan, 0, {}, target), mtu);
    EXPECT_TRUE(text.ends_with("}\n")) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    return nlohmann::json::parse(text);  // throws, failing the test, on anything but valid JSON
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
    const nlohmann::json none = parsedSummary(settledTally(2), {}, MtuFinding{0, MtuLimit::path});
    for (const auto& [key, value] : none["rtt_ms"].items()) EXPECT_TRUE(value.is_null()) << key;
    EXPECT_EQ(none["rtt_ms"].size(), 8u);
    EXPECT_TRUE(none["jitter_ms"].is_null());
    EXPECT_EQ(none["loss_percent"], 100.0);
    EXPECT_EQ(none["reply_marks"], nlohmann::json::object());
    EXPECT_TRUE(none["max_payload"].is_null());
    EXPECT_EQ(none["limited_by"], "path");
    EXPECT_EQ(none["target"], "echo.example:9596");  // a search's JSON stands alone too
    EXPECT_EQ(parsedSummary(settledTally(2), {}, MtuFinding{1372, MtuLimit::interface})["max_payload"], 1372);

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

    RunPlan s;
    s.count = 5, s.interval = 200'000, s.wait = 1'500'000'000;
    s.deadline = 3'000'000'000, s.size = 1200, s.family = FamilyAsked::ipv6, s.socket.ttl = 7, s.socket.tos = 0xb8;
    s.socket.source = "eth0", s.socket.sourcePort = 40000, s.preload = 3, s.flood = true;
    EXPECT_EQ(parsedSummary(settledTally(1), s)["settings"],
              nlohmann::json::parse(R"({"count":5,"interval_ms":0.2,"wait_ms":1500.0,"deadline_ms":3000.0,
        "size":1200,"family":"ipv6","ttl":7,"tos":184,"source":"eth0","source_port":40000,"preload":3,"flood":true})"));
    s.family = FamilyAsked::ipv4;
    EXPECT_EQ(parsedSummary(settledTally(1), s)["settings"]["family"], "ipv4");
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
        RunPlan plan;
        plan.socket.source = typed;
        const std::string text = jsonSummary(plainSummary(settledTally(1), plan, 0, {}, runTarget(typed, "192.0.2.7", 9596)));
        EXPECT_EQ(text.find_first_of(std::string("\n\x01", 2)), text.size() - 1) << text;  // control bytes escaped
        const nlohmann::json json = nlohmann::json::parse(text);
        EXPECT_EQ(json["target"], read);
        EXPECT_EQ(json["settings"]["source"], read);
    }
}

// A tally of 4 probes, all answered, and `strays` datagrams that were no probe of its flow.
PingTally straysTally(std::uint64_t strays) {
    PingTally tally = answeredTally(4, {1'000'000, 1'000'000, 1'000'000, 1'000'000});
    tally.strays = strays;
    return tally;
}

// Every entry holds its own strays; the top-level "strays" is the run's: every target's and those
// from no target. With one target, the object is the run's.
TEST(SummaryJson, StraysAreEachEntrysOwnAndTheTopLevelTheRuns) {
    const nlohmann::json one = nlohmann::json::parse(jsonSummary(
        summarizeRun(sharedPlan(2), sharedRun({{straysTally(10), straysTally(10)}}, 3), someContext(RunShape::oneTarget))));
    ASSERT_EQ(one["flows"].size(), 2u) << one.dump();
    EXPECT_EQ(one["flows"][0]["strays"], 10);
    EXPECT_EQ(one["flows"][1]["strays"], 10);
    EXPECT_EQ(one["strays"], 23);
    EXPECT_FALSE(one.contains("targets"));

    const nlohmann::json several = nlohmann::json::parse(
        jsonSummary(summarizeRun(sharedPlan(2), sharedRun({{straysTally(3), straysTally(4)}, {straysTally(0), straysTally(5)}}, 7),
                                 someContext(RunShape::severalTargets))));
    ASSERT_EQ(several["targets"].size(), 2u) << several.dump();
    EXPECT_EQ(several["targets"][0]["strays"], 7);
    EXPECT_EQ(several["targets"][0]["flows"][0]["strays"], 3);
    EXPECT_EQ(several["targets"][0]["flows"][1]["strays"], 4);
    EXPECT_EQ(several["targets"][1]["strays"], 5);
    EXPECT_EQ(several["strays"], 19);

    // A plain run: its one socket is its target's, and the run's figure is the target's.
    EXPECT_EQ(parsedSummary(straysTally(6))["strays"], 6);
}

// The shapes: one target of a run of many keeps the plain object and adds its errors by kind, its
// flows and the run's settings; several targets name the run's facts once.
TEST(SummaryJson, OneTargetKeepsThePlainObjectAndSeveralNameTheRunOnce) {
    const nlohmann::ordered_json plain = summaryJson(plainSummary(straysTally(0)));
    std::vector<std::string> plainKeys;
    for (const auto& [key, value] : plain.items()) plainKeys.push_back(key);
    RunPlan plan = sharedPlan(2);
    plan.rate = 500;
    const nlohmann::ordered_json one =
        summaryJson(summarizeRun(plan, sharedRun({{straysTally(0), straysTally(0)}}), someContext(RunShape::oneTarget)));
    std::vector<std::string> oneKeys;
    for (const auto& [key, value] : one.items()) oneKeys.push_back(key);
    std::vector<std::string> expected = plainKeys;
    expected.insert(expected.end(), {"errors_by_kind", "flows"});
    EXPECT_EQ(oneKeys, expected);
    EXPECT_EQ(one["settings"]["flows"], 2);
    EXPECT_TRUE(one["settings"]["rate_per_s"].is_null());
    EXPECT_FALSE(plain["settings"].contains("flows"));

    RunContext context = someContext(RunShape::severalTargets);
    context.unresolved = {{"nosuch.invalid:9596", "no such host", "nosuch.invalid", LookupFailure::noSuchName, 9596}};
    const nlohmann::ordered_json several =
        summaryJson(summarizeRun(plan, sharedRun({{straysTally(0), straysTally(0)}, {straysTally(0), straysTally(0)}}), context));
    std::vector<std::string> severalKeys;
    for (const auto& [key, value] : several.items()) severalKeys.push_back(key);
    EXPECT_EQ(severalKeys, (std::vector<std::string>{"version", "start", "settings", "targets", "unresolved", "strays",
                                                     "dropped_by_host"}));
    EXPECT_NE(several.dump().find("\"rate_per_s\":500}"), std::string::npos) << several.dump();  // a whole number
    // A list of one target is not held to the cap, so it shows none.
    const nlohmann::ordered_json listOfOne = summaryJson(summarizeRun(plan, sharedRun({{straysTally(0)}}), context));
    EXPECT_TRUE(listOfOne["settings"]["rate_per_s"].is_null()) << listOfOne.dump();
    EXPECT_EQ(several["unresolved"], nlohmann::ordered_json::parse(R"([{"target":"nosuch.invalid:9596","reason":"no such host","failure":"no_such_name"}])"));
    for (const char* key : {"version", "start", "settings"}) EXPECT_FALSE(several["targets"][0].contains(key)) << key;
    EXPECT_EQ(several["targets"][0]["target"], "10.0.0.1:9596");
}


// Written a target at a time, the summary of several targets is the same line, byte for byte, as
// the whole document made at once, with or without targets, flows and names unresolved; and so
// is the json-lines summary event.
TEST(SummaryJson, WrittenATargetAtATimeItIsTheWholeDocumentByteForByte) {
    RunContext withUnresolved = someContext(RunShape::severalTargets);
    withUnresolved.unresolved = {{"nosuch.invalid:9596", "no such host", "nosuch.invalid", LookupFailure::noSuchName, 9596}};
    const RunResult none;
    const RunResult three = sharedRun({{answeredTally(4, {100'000, 200'000})}, {settledTally(3)}, {answeredTally(2, {7})}}, 5);
    const RunResult flows = sharedRun({{straysTally(2), straysTally(3)}, {straysTally(0), straysTally(1)}});
    struct Case {
        std::string what;
        RunPlan plan;
        const RunResult* result;
        RunContext context;
    };
    const Case cases[] = {
        {"no targets", sharedPlan(1), &none, someContext(RunShape::severalTargets)},
        {"no targets, one unresolved", sharedPlan(1), &none, withUnresolved},
        {"three targets", sharedPlan(1), &three, someContext(RunShape::severalTargets)},
        {"two flows each, one unresolved", sharedPlan(2), &flows, withUnresolved},
    };
    for (const Case& c : cases) {
        const RunSummary summary = summarizeRun(c.plan, *c.result, c.context);
        std::vector<std::string> pieces;
        writeSummaryJson(summary, [&pieces](std::string_view piece) { pieces.emplace_back(piece); });
        std::string streamed;
        for (const std::string& piece : pieces) streamed += piece;
        EXPECT_EQ(streamed, jsonLine(summaryJson(summary))) << c.what;
        EXPECT_GE(pieces.size(), c.result->targets.size() + 2) << c.what << ": a piece per target";
        const EventStamp stamp{"", 1'797'277'284'000'000'000};
        std::string event;
        writeSummaryEventLine(stamp, summary, [&event](std::string_view piece) { event += piece; });
        EXPECT_EQ(event, summaryEventLine(stamp, summaryJson(summary))) << c.what;
    }
}

}  // namespace
}  // namespace ramblet
