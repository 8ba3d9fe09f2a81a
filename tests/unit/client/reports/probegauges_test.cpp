// SPDX-License-Identifier: MIT
// One probe's figures as gauges: /probe's text (after a run, or for a name that did not resolve)
// and --format prometheus's, from a run's summary.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "pingtally.hpp"
#include "probegauges.hpp"
#include "summaryfixtures.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

// 4 probes: 3 answered in 1, 2 and 3 ms with mark 0x00, 1 lost; a refused send and a duplicate.
PingTally smallTally() {
    PingTally tally = tallyOf(4, {1'000'000, 2'000'000, 3'000'000});
    tally.errors = 1;
    tally.errorsByKind = {};
    tally.errorsByKind[ErrorKind::refused] = 1;
    tally.duplicates = 1;
    tally.repliesByMark[0] = 3;
    return tally;
}

Endpoint ipv6Address(const char* text) {
    in6_addr address{};
    ::inet_pton(AF_INET6, text, &address);
    return ipv6Endpoint(address, 9596);
}

ProbeFacts someFacts() { return {0.25, 0.0015, echoTarget().peer}; }

// A run of one target with flows over their own sockets: `ports` their source ports (nothing
// where the kernel chose), the fresh side last with --fresh.
RunSummary flowsSummary(const std::vector<std::optional<std::uint16_t>>& ports, std::optional<std::uint16_t> fixedPort,
                        bool fresh = false, RunShape shape = RunShape::plain) {
    RunPlan plan;
    plan.flows = fresh ? 1 : static_cast<int>(ports.size());
    plan.fresh = fresh;
    plan.socket.sourcePort = fixedPort;
    RunResult result;
    result.targets.push_back({echoTarget(), {}});
    for (std::size_t f = 0; f < ports.size(); ++f)
        result.targets.front().flows.push_back({ports[f], smallTally(), fresh && f + 1 == ports.size()});
    return summarizeRun(plan, result, someContext(shape));
}

// Two targets over shared sockets and a name that did not resolve, as a list on the command line.
RunSummary listSummary() {
    RunContext context = someContext(RunShape::severalTargets);
    context.unresolved = {{"nosuch.invalid:9596", "Name or service not known", "nosuch.invalid", LookupFailure::noSuchName, 9596}};
    return summarizeRun(RunPlan{}, sharedRun({{smallTally()}, {tallyOf(3, {})}}), context);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every sample of a text: the line before its value, and the value.
std::map<std::string, std::string> samplesOf(const std::string& text) {
    std::map<std::string, std::string> samples;
    for (const std::string& line : linesOf(text)) {
        if (line.starts_with("#")) continue;
        const std::size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = line.substr(space + 1);
    }
    return samples;
}

std::string familyOf(const std::string& series) { return series.substr(0, series.find('{')); }

// Every text these tests make, by name.
std::vector<std::pair<std::string, std::string>> everyText() {
    return {
        {"probe, plain", probeGaugesText(plainSummary(smallTally()), someFacts())},
        {"probe, nothing answered", probeGaugesText(plainSummary(tallyOf(3, {})), someFacts())},
        {"probe, nothing sent", probeGaugesText(plainSummary(tallyOf(0, {})), {0.001, 0, std::nullopt})},
        {"probe, kernel's ports", probeGaugesText(flowsSummary({40000, 40001, 40002}, std::nullopt), someFacts())},
        {"probe, fixed ports", probeGaugesText(flowsSummary({40000, 40001}, 40000), someFacts())},
        {"probe, fresh", probeGaugesText(flowsSummary({40000, std::nullopt}, 40000, true), someFacts())},
        {"probe, unresolved", unresolvedProbeText(LookupFailure::timedOut, {0.5, 0.5, std::nullopt})},
        {"textfile, plain", textfileGaugesText(plainSummary(smallTally()), 1'797'277'300.5)},
        {"textfile, flows", textfileGaugesText(flowsSummary({40000, 40001}, std::nullopt, false, RunShape::oneTarget), 1e9)},
        {"textfile, fresh", textfileGaugesText(flowsSummary({40000, std::nullopt}, std::nullopt, true, RunShape::oneTarget), 1e9)},
        {"textfile, list", textfileGaugesText(listSummary(), 1e9)},
    };
}

TEST(ProbeGauges, APlainProbeGivesEveryFamilyInOrder) {
    const std::string expected = R"(# HELP probe_packets_sent Probes sent.
# TYPE probe_packets_sent gauge
probe_packets_sent 4
# HELP probe_packets_received Probes answered within their wait.
# TYPE probe_packets_received gauge
probe_packets_received 3
# HELP probe_packet_loss_ratio Share of the probes whose wait ended that went unanswered, 0 to 1; NaN when no wait ended.
# TYPE probe_packet_loss_ratio gauge
probe_packet_loss_ratio 0.25
# HELP probe_replies_duplicated Replies to a probe already answered.
# TYPE probe_replies_duplicated gauge
probe_replies_duplicated 1
# HELP probe_replies_reordered Answers that came after a later probe's answer.
# TYPE probe_replies_reordered gauge
probe_replies_reordered 0
# HELP probe_replies_corrupted Answers whose payload differed from their probe's, or was cut.
# TYPE probe_replies_corrupted gauge
probe_replies_corrupted 0
# HELP probe_replies_corrupted_no_probe Replies with this probe's marker whose damage leaves them answering no probe.
# TYPE probe_replies_corrupted_no_probe gauge
probe_replies_corrupted_no_probe 0
# HELP probe_replies_late First replies to a probe that came after its wait ran out.
# TYPE probe_replies_late gauge
probe_replies_late 0
# HELP probe_stray_datagrams Datagrams from the target's address that answered no probe of this flow.
# TYPE probe_stray_datagrams gauge
probe_stray_datagrams 0
# HELP probe_errors Sends refused and errors the network reported, by kind.
# TYPE probe_errors gauge
probe_errors{kind="unreachable"} 0
probe_errors{kind="refused"} 1
probe_errors{kind="ttl_exceeded"} 0
probe_errors{kind="too_big"} 0
probe_errors{kind="send_refused"} 0
probe_errors{kind="other"} 0
# HELP probe_round_trip_min_seconds Shortest round trip; NaN without a reply.
# TYPE probe_round_trip_min_seconds gauge
probe_round_trip_min_seconds 0.001
# HELP probe_round_trip_avg_seconds Mean round trip; NaN without a reply.
# TYPE probe_round_trip_avg_seconds gauge
probe_round_trip_avg_seconds 0.002
# HELP probe_round_trip_max_seconds Longest round trip; NaN without a reply.
# TYPE probe_round_trip_max_seconds gauge
probe_round_trip_max_seconds 0.003
# HELP probe_round_trip_mdev_seconds Standard deviation of the round trips; NaN without a reply.
# TYPE probe_round_trip_mdev_seconds gauge
probe_round_trip_mdev_seconds 0.000816497
# HELP probe_round_trip_p50_seconds Median round trip; NaN without a reply.
# TYPE probe_round_trip_p50_seconds gauge
probe_round_trip_p50_seconds 0.002
# HELP probe_round_trip_p90_seconds 90th percentile of the round trips; NaN without a reply.
# TYPE probe_round_trip_p90_seconds gauge
probe_round_trip_p90_seconds 0.003
# HELP probe_round_trip_p99_seconds 99th percentile of the round trips; NaN without a reply.
# TYPE probe_round_trip_p99_seconds gauge
probe_round_trip_p99_seconds 0.003
# HELP probe_round_trip_jitter_seconds Mean difference of consecutive round trips; NaN with fewer than two replies.
# TYPE probe_round_trip_jitter_seconds gauge
probe_round_trip_jitter_seconds 0.001
# HELP probe_replies_by_mark Replies by the DSCP/ECN byte they arrived with.
# TYPE probe_replies_by_mark gauge
probe_replies_by_mark{mark="0x00"} 3
# HELP probe_success 1 when a reply came and the loss and round trip were within the probe's conditions, else 0.
# TYPE probe_success gauge
probe_success 1
# HELP probe_duration_seconds How long the probe took, the name's lookup included, in seconds.
# TYPE probe_duration_seconds gauge
probe_duration_seconds 0.25
# HELP probe_dns_lookup_time_seconds How long looking up the target's name took, in seconds.
# TYPE probe_dns_lookup_time_seconds gauge
probe_dns_lookup_time_seconds 0.0015
# HELP probe_ip_protocol IP version of the address probed: 4 or 6; 0 when none was.
# TYPE probe_ip_protocol gauge
probe_ip_protocol 4
# HELP probe_ip_addr_hash FNV-1a 32-bit hash of the address probed, to see when it changes.
# TYPE probe_ip_addr_hash gauge
probe_ip_addr_hash 200066890
)";
    EXPECT_EQ(probeGaugesText(plainSummary(smallTally()), someFacts()), expected);
}

// A name that did not resolve: the probe failed, every reason a series of its own, 1 for the one
// that held, so that the series stay the same whatever the reason.
TEST(ProbeGauges, ANameThatDidNotResolveGivesEveryReason) {
    for (const LookupFailure why : lookupFailures) {
        const std::string text = unresolvedProbeText(why, {0.5, 0.25, std::nullopt});
        SCOPED_TRACE(text);
        const auto samples = samplesOf(text);
        EXPECT_EQ(samples.at("probe_success"), "0");
        EXPECT_EQ(samples.at("probe_duration_seconds"), "0.5");
        EXPECT_EQ(samples.at("probe_dns_lookup_time_seconds"), "0.25");
        EXPECT_EQ(samples.at("probe_ip_protocol"), "0");
        EXPECT_FALSE(samples.contains("probe_ip_addr_hash"));
        for (const LookupFailure reason : lookupFailures)
            EXPECT_EQ(samples.at("probe_target_unresolved{reason=\"" + std::string(lookupFailureName(reason)) + "\"}"),
                      reason == why ? "1" : "0");
        EXPECT_EQ(samples.size(), 4u + lookupFailures.size());
    }
}

// Which labels tell flows apart: the index always, the source port only when the run fixed it
// (a port the kernel chose is new every scrape, and would make a new series every time).
TEST(ProbeGauges, FlowsAreLabelledByIndexAndByPortOnlyWhenFixed) {
    struct Case {
        std::string name;
        RunSummary summary;
        std::vector<std::string> labels;  // of probe_packets_sent's samples, in order
        bool outliers;                    // whether each flow has its outlier gauge
    };
    const Case cases[] = {
        {"one flow", plainSummary(smallTally()), {""}, false},
        {"kernel's ports", flowsSummary({40000, 40001, 40002}, std::nullopt), {R"({flow="0"})", R"({flow="1"})", R"({flow="2"})"}, true},
        {"fixed ports",
         flowsSummary({41000, 41001}, 41000),
         {R"({flow="0",source_port="41000"})", R"({flow="1",source_port="41001"})"},
         true},
        {"fresh, kernel's port", flowsSummary({40000, std::nullopt}, std::nullopt, true), {R"({flow="pinned"})", R"({flow="fresh"})"}, false},
        {"fresh, fixed port",
         flowsSummary({41000, std::nullopt}, 41000, true),
         {R"({flow="pinned",source_port="41000"})", R"({flow="fresh"})"},
         false},
    };
    for (const Case& c : cases) {
        const std::string text = probeGaugesText(c.summary, someFacts());
        SCOPED_TRACE(c.name + "\n" + text);
        std::vector<std::string> labels;
        for (const std::string& line : linesOf(text))
            if (line.starts_with("probe_packets_sent")) labels.push_back(line.substr(18, line.rfind(' ') - 18));
        EXPECT_EQ(labels, c.labels);
        std::size_t outliers = 0;
        for (const std::string& line : linesOf(text)) outliers += line.starts_with("probe_flow_outlier{");
        EXPECT_EQ(outliers, c.outliers ? c.labels.size() : 0u);
        // What the probe as a whole came to, once, without labels.
        EXPECT_EQ(samplesOf(text).at("probe_success"), "1");
        EXPECT_EQ(text.find("target="), std::string::npos);
        EXPECT_EQ(text.find("address="), std::string::npos);
    }
}

// Nothing is computed here: each gauge is the summary's figure, in seconds for the round trips.
TEST(ProbeGauges, EachGaugeIsTheSummarysFigure) {
    PingTally tally = tallyOf(200, {});
    for (std::int64_t i = 1; i <= 150; ++i) addRoundTrip(tally.roundTrips, i * 37'000 + (i % 7) * 1'001);
    tally.received = 150;
    tally.reordered = 3;
    tally.late = 2;
    tally.corrupted = 4;
    tally.corruptedNoProbe = 5;
    tally.strays = 6;
    tally.repliesByMark = {{0x00, 100}, {0xb8, 50}};
    tally.unansweredWhenStopped = 10;
    const RunSummary summary = plainSummary(tally);
    const TallySummary& f = summary.targets.front().figures;
    const auto samples = samplesOf(probeGaugesText(summary, someFacts()));
    const auto number = [&](const std::string& series) { return std::stod(samples.at(series)); };
    EXPECT_EQ(number("probe_packets_sent"), 200);
    EXPECT_EQ(number("probe_packets_received"), 150);
    EXPECT_EQ(number("probe_packet_loss_ratio"), *f.lossRatio);
    EXPECT_DOUBLE_EQ(number("probe_packet_loss_ratio"), 40.0 / 190);  // those still waiting are not lost
    EXPECT_EQ(number("probe_replies_reordered"), 3);
    EXPECT_EQ(number("probe_replies_late"), 2);
    EXPECT_EQ(number("probe_replies_corrupted"), 4);
    EXPECT_EQ(number("probe_replies_corrupted_no_probe"), 5);
    EXPECT_EQ(number("probe_stray_datagrams"), 6);
    EXPECT_EQ(number("probe_replies_by_mark{mark=\"0x00\"}"), 100);
    EXPECT_EQ(number("probe_replies_by_mark{mark=\"0xb8\"}"), 50);
    const std::pair<const char*, double> roundTrips[] = {
        {"min", f.roundTrips.min}, {"avg", f.roundTrips.avg}, {"max", f.roundTrips.max},     {"mdev", f.roundTrips.mdev},
        {"p50", f.roundTrips.p50}, {"p90", f.roundTrips.p90}, {"p99", f.roundTrips.p99}, {"jitter", f.roundTrips.jitter},
    };
    // To the nanosecond, as the JSON has them.
    for (const auto& [name, nanos] : roundTrips)
        EXPECT_EQ(number("probe_round_trip_" + std::string(name) + "_seconds"), std::round(nanos) / 1e9) << name;
}

// Where there is no figure the gauge is NaN, so that the series stay the same from one probe to
// the next: the loss with no probe settled, the round trips without a reply, the jitter with one.
TEST(ProbeGauges, AFigureThatDoesNotExistIsNaN) {
    const auto samples = [](const PingTally& tally) { return samplesOf(probeGaugesText(plainSummary(tally), someFacts())); };
    const auto silent = samples(tallyOf(3, {}));
    EXPECT_EQ(silent.at("probe_packet_loss_ratio"), "1");
    EXPECT_EQ(silent.at("probe_round_trip_avg_seconds"), "NaN");
    EXPECT_EQ(silent.at("probe_round_trip_p99_seconds"), "NaN");
    EXPECT_EQ(silent.at("probe_success"), "0");
    EXPECT_FALSE(silent.contains("probe_replies_by_mark"));

    PingTally waiting = tallyOf(2, {});
    waiting.unansweredWhenStopped = 2;
    EXPECT_EQ(samples(waiting).at("probe_packet_loss_ratio"), "NaN");
    EXPECT_EQ(samples(tallyOf(0, {})).at("probe_packet_loss_ratio"), "NaN");

    const auto one = samples(tallyOf(1, {5'000'000}));
    EXPECT_EQ(one.at("probe_round_trip_avg_seconds"), "0.005");
    EXPECT_EQ(one.at("probe_round_trip_mdev_seconds"), "0");
    EXPECT_EQ(one.at("probe_round_trip_jitter_seconds"), "NaN");
}

// probe_success prints the summary's verdict, by the plan's conditions.
TEST(ProbeGauges, SuccessIsTheSummarysVerdict) {
    RunPlan strict;
    strict.conditions.maxLoss = 0.2;
    const RunSummary failed = plainSummary(smallTally(), strict);  // a quarter lost
    ASSERT_FALSE(failed.targets.front().success);
    EXPECT_EQ(samplesOf(probeGaugesText(failed, someFacts())).at("probe_success"), "0");
    strict.conditions.maxLoss = 0.25;
    EXPECT_EQ(samplesOf(probeGaugesText(plainSummary(smallTally(), strict), someFacts())).at("probe_success"), "1");
    strict.conditions.maxRoundTrip = 1ms;  // the mean is 2 ms
    EXPECT_EQ(samplesOf(probeGaugesText(plainSummary(smallTally(), strict), someFacts())).at("probe_success"), "0");
    EXPECT_EQ(samplesOf(probeGaugesText(RunSummary{}, someFacts())).at("probe_success"), "0");  // nothing probed
}

TEST(ProbeGauges, TheAddressIsHashedAndItsProtocolGiven) {
    // FNV-1a, 32 bits: its offset basis for nothing, and known values.
    EXPECT_EQ(addressHash(""), 2166136261u);
    EXPECT_EQ(addressHash("a"), 3826002220u);
    EXPECT_EQ(addressHash("127.0.0.1"), 144953630u);
    const std::pair<Endpoint, std::pair<std::string, std::string>> cases[] = {
        {echoTarget().peer, {"4", "200066890"}},
        {ipv6Address("::1"), {"6", "364823692"}},
        {ipv6Address("::ffff:192.0.2.7"), {"4", "200066890"}},  // an IPv4 address reached over IPv6
    };
    for (const auto& [address, expected] : cases) {
        const auto samples = samplesOf(probeGaugesText(plainSummary(smallTally()), {0.1, 0, address}));
        EXPECT_EQ(samples.at("probe_ip_protocol"), expected.first) << ipText(address);
        EXPECT_EQ(samples.at("probe_ip_addr_hash"), expected.second) << ipText(address);
    }
}

// The textfile form: the same gauges, each sample naming its target, so that files and targets
// can meet in one collector; names that did not resolve fail with their reason; the end time.
TEST(ProbeGauges, TheTextfileNamesEachTargetAndTheRunsEnd) {
    const RunSummary summary = listSummary();
    const std::string text = textfileGaugesText(summary, 1'797'277'300.5);
    SCOPED_TRACE(text);
    const auto samples = samplesOf(text);
    const std::string first = R"({target="10.0.0.1:9596",address="10.0.0.1",port="9596")";
    const std::string second = R"({target="10.0.0.2:9596",address="10.0.0.2",port="9596")";
    const std::string unresolved = R"({target="nosuch.invalid:9596",port="9596")";
    EXPECT_EQ(samples.at("probe_packets_sent" + first + "}"), "4");
    EXPECT_EQ(samples.at("probe_packets_sent" + second + "}"), "3");
    EXPECT_EQ(samples.at("probe_success" + first + "}"), "1");
    EXPECT_EQ(samples.at("probe_success" + second + "}"), "0");
    EXPECT_EQ(samples.at("probe_success" + unresolved + "}"), "0");
    EXPECT_EQ(samples.at("probe_target_unresolved" + unresolved + ",reason=\"no_such_name\"}"), "1");
    EXPECT_EQ(samples.at("probe_target_unresolved" + unresolved + ",reason=\"timeout\"}"), "0");
    EXPECT_EQ(samples.at("probe_ip_protocol" + first + "}"), "4");
    for (const std::string& labels : {first, second, unresolved})
        EXPECT_EQ(samples.at("probe_end_timestamp_seconds" + labels + "}"), "1797277300.5") << labels;
    // Every sample names its target: no series of the run alone, which a second file would repeat.
    for (const auto& [series, value] : samples) EXPECT_NE(series.find("{target=\""), std::string::npos) << series;
    // Nothing of /probe's own: the endpoint's lookup and address.
    EXPECT_EQ(text.find("probe_dns_lookup_time_seconds"), std::string::npos);
    EXPECT_EQ(text.find("probe_ip_addr_hash"), std::string::npos);
}

// Label values as the format asks: escaped, and valid UTF-8.
TEST(ProbeGauges, TargetLabelsAreEscaped) {
    const std::string text =
        textfileGaugesText(plainSummary(smallTally(), {}, 0, {}, runTarget("say \"hi\"\\\n\xFF", "192.0.2.7", 9596)), 1);
    EXPECT_NE(text.find("probe_success{target=\"say \\\"hi\\\"\\\\\\n\xEF\xBF\xBD\",address=\"192.0.2.7\",port=\"9596\"} 1\n"),
              std::string::npos)
        << text;
}

// Each family once, with its HELP and TYPE before its samples; every family a gauge named probe_...;
// no counter, histogram or summary and no name in _total, since nothing in one probe grows from
// one scrape to the next.
TEST(ProbeGauges, EveryTextIsGaugesOnly) {
    for (const auto& [name, text] : everyText()) {
        SCOPED_TRACE(name + "\n" + text);
        ASSERT_TRUE(text.ends_with('\n'));
        std::set<std::string> families;
        std::string family;
        const std::vector<std::string> lines = linesOf(text);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line.starts_with("# HELP ")) {
                family = line.substr(7, line.find(' ', 7) - 7);
                EXPECT_TRUE(families.insert(family).second) << "family given twice: " << family;
                ASSERT_LT(i + 1, lines.size());
                EXPECT_EQ(lines[i + 1], "# TYPE " + family + " gauge");
                EXPECT_TRUE(family.starts_with("probe_")) << family;
                EXPECT_FALSE(family.ends_with("_total")) << family;
                ++i;
                continue;
            }
            ASSERT_FALSE(line.starts_with("#")) << line;
            EXPECT_EQ(familyOf(line.substr(0, line.rfind(' '))), family) << line;
        }
        EXPECT_TRUE(families.contains("probe_success"));
    }
}

TEST(ProbeGauges, EveryTextPassesPromtool) {
    const test::TempDir dir("ramblet-gauges");
    if (!test::promtoolCheck("", dir.path())) GTEST_SKIP() << "promtool is not installed (Debian's prometheus package brings it)";
    for (const auto& [name, text] : everyText()) {
        const test::Result result = *test::promtoolCheck(text, dir.path());
        EXPECT_EQ(result.status, 0) << name << ":\n" << result.out << result.err << "\n" << text;
        EXPECT_EQ(result.out + result.err, "") << name;
    }
}

}  // namespace
}  // namespace ramblet
