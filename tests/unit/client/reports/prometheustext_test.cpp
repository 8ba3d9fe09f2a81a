// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "pingtally.hpp"
#include "prometheustext.hpp"
#include "summaryfixtures.hpp"

namespace ramblet {
namespace {

// A run's tally with something in every figure: 6 sent, 4 answered, 1 lost, 1 unanswered when
// stopped; round trips on both sides of several bounds and one past the last.
PingTally smallTally() {
    PingTally tally;
    tally.transmitted = 6;
    tally.received = 4;
    tally.unansweredWhenStopped = 1;
    tally.duplicates = 2;
    tally.reordered = 1;
    tally.corrupted = 1;
    tally.corruptedNoProbe = 1;
    tally.late = 1;
    tally.errors = 3;
    tally.errorsByKind[ErrorKind::other] = 3;
    tally.droppedByHost = 5;
    for (const std::int64_t nanos : {80'000LL, 300'000LL, 1'200'000LL, 7'000'000'000LL})
        addRoundTrip(tally.roundTrips, nanos);
    return tally;
}

FlowLabels echoLabels() { return {"echo.example:9596", "192.0.2.7", 9596, std::nullopt}; }

FlowMetrics metricsOf(FlowLabels labels, const PingTally& tally) {
    return flowMetrics(std::move(labels), summarizeTally(tally));
}

// The writer writes the kinds of error it is given: here only the one counted.
RunMetrics goldenRun() {
    FlowMetrics flow = metricsOf(echoLabels(), smallTally());
    std::erase_if(flow.errors, [](const ErrorCount& error) { return error.count == 0; });
    return {{flow}, std::nullopt};
}

// Two flows to one target, one of them never answered, as a probe endpoint gives them.
RunMetrics flowsRun() {
    PingTally silent;
    silent.transmitted = 3;
    RunMetrics run;
    run.flows.push_back(metricsOf({"[2001:db8::1]:7", "2001:db8::1", 7, 40000}, smallTally()));
    run.flows.push_back(metricsOf({"[2001:db8::1]:7", "2001:db8::1", 7, 40001}, silent));
    run.probe = ProbeDuration{0.3125};
    return run;
}

// A probe of a target that gave no figures at all (its name did not resolve).
RunMetrics nothingProbedRun() { return {{}, ProbeDuration{0.002}}; }

struct EscapeCase {
    std::string name;
    std::string value;
    std::string escaped;
};

const std::vector<EscapeCase> escapeCases = {
    {"plain", "echo.example:9596", "echo.example:9596"},
    {"backslash", R"(a\b)", R"(a\\b)"},
    {"double quote", R"(say "hi")", R"(say \"hi\")"},
    {"newline", "two\nlines", R"(two\nlines)"},
    {"all three, escapes not undone", "\\\"\n\\n", R"(\\\"\n\\n)"},
    {"UTF-8 kept", "z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x90\x87", "z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x90\x87"},
    {"stray byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
    {"cut sequence at the end", "a\xC3", "a\xEF\xBF\xBD"},
    {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"tab and carriage return as they are", "a\tb\rc", "a\tb\rc"},
    {"empty", "", ""},
};

// One flow per escape case, the value as the target typed.
RunMetrics escapingRun() {
    RunMetrics run;
    std::uint16_t port = 1;
    for (const EscapeCase& c : escapeCases)
        run.flows.push_back(metricsOf({c.value, "127.0.0.1", port++, std::nullopt}, smallTally()));
    return run;
}

// A tally with `strays` datagrams that were no probe of its flow.
PingTally straysTally(std::uint64_t strays) {
    PingTally tally = smallTally();
    tally.strays = strays;
    return tally;
}

// Two targets over shared sockets, two flows each, strays on three flows and from no target.
RunSummary sharedSummary() {
    RunResult result = sharedRun({{straysTally(3), straysTally(4)}, {straysTally(0), straysTally(5)}}, 7);
    result.droppedByHost = 2;
    return summarizeRun(sharedPlan(2), result, someContext(RunShape::severalTargets));
}

// Every text these tests produce, by name.
// The prober's counters: a series with flows and fixed source ports, with something in every
// figure, and one whose name needs escaping with nothing counted yet.
ProberFigures proberFigures() {
    ProberFigures figures;
    CounterSeries busy{{"echo.example", "192.0.2.7", 9596, 40001, "1"}, {}};
    CumulativeCounts& c = busy.counts;
    c.sent = 10, c.replies = 6, c.lost = 3, c.duplicates = 2, c.reordered = 1, c.corrupted = 1, c.corruptedNoProbe = 4;
    c.late = 2, c.strays = 7, c.unansweredWhenStopped = 1;
    c.errorsByKind[ErrorKind::refused] = 5;
    for (const std::int64_t nanos : {80'000LL, 100'000LL, 300'000LL, 1'200'000LL, 2'000'000LL, 7'000'000'000LL}) {
        ++c.roundTrips.perBucket[roundTripBucketIndex(nanos)];
        ++c.roundTrips.count;
        c.roundTrips.sumSeconds += static_cast<double>(nanos) / 1e9;
    }
    figures.series.push_back(busy);
    figures.series.push_back({{"we\"ird\n\xff", "2001:db8::1", 7, std::nullopt}, {}});
    figures.targets = 2;
    figures.reloadsDone = 3;
    figures.reloadsFailed = 1;
    return figures;
}

std::vector<std::pair<std::string, std::string>> everyText() {
    return {{"golden", prometheusText(goldenRun())},
            {"flows", prometheusText(flowsRun())},
            {"nothing probed", prometheusText(nothingProbedRun())},
            {"escaping", prometheusText(escapingRun())},
            {"plain summary", prometheusText(plainSummary(smallTally()))},
            {"shared summary", prometheusText(sharedSummary())},
            {"prober", proberCountersText(proberFigures())},
            {"prober without targets", proberCountersText({})}};
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string metricName(const std::string& sampleLine) { return sampleLine.substr(0, sampleLine.find_first_of("{ ")); }

// HELP then TYPE before every family's samples, each family once with its samples together,
// counters named _total, and a newline at the end.
void expectWellFormed(const std::string& name, const std::string& text) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(text.empty() || text.ends_with('\n'));
    std::set<std::string> families;
    std::string family, type;
    const std::vector<std::string> lines = linesOf(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with("# HELP ")) {
            family = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(families.insert(family).second) << "family given twice: " << family;
            ASSERT_LT(i + 1, lines.size());
            const std::string typeLine = "# TYPE " + family + " ";
            ASSERT_TRUE(lines[i + 1].starts_with(typeLine)) << lines[i + 1];
            type = lines[i + 1].substr(typeLine.size());
            EXPECT_TRUE(type != "counter" || family.ends_with("_total")) << family;
            ++i;
            continue;
        }
        ASSERT_FALSE(line.starts_with("#")) << line;
        const std::string metric = metricName(line);
        if (type == "histogram")
            EXPECT_TRUE(metric == family + "_bucket" || metric == family + "_sum" || metric == family + "_count") << line;
        else
            EXPECT_EQ(metric, family) << line;
        EXPECT_TRUE(metric.starts_with("ramblet_ping_") || metric.starts_with("probe_")) << line;
    }
}

TEST(PrometheusText, SmallTallyGivesEveryFamilyInOrder) {
    const std::string expected = R"(# HELP ramblet_ping_probes_sent_total Probes that left for the target.
# TYPE ramblet_ping_probes_sent_total counter
ramblet_ping_probes_sent_total{target="echo.example:9596",address="192.0.2.7",port="9596"} 6
# HELP ramblet_ping_replies_total Probes answered within their wait.
# TYPE ramblet_ping_replies_total counter
ramblet_ping_replies_total{target="echo.example:9596",address="192.0.2.7",port="9596"} 4
# HELP ramblet_ping_probes_lost_total Probes whose wait ran out with no answer.
# TYPE ramblet_ping_probes_lost_total counter
ramblet_ping_probes_lost_total{target="echo.example:9596",address="192.0.2.7",port="9596"} 1
# HELP ramblet_ping_duplicate_replies_total Replies to a probe already answered.
# TYPE ramblet_ping_duplicate_replies_total counter
ramblet_ping_duplicate_replies_total{target="echo.example:9596",address="192.0.2.7",port="9596"} 2
# HELP ramblet_ping_reordered_replies_total Answers that came after a later probe's answer.
# TYPE ramblet_ping_reordered_replies_total counter
ramblet_ping_reordered_replies_total{target="echo.example:9596",address="192.0.2.7",port="9596"} 1
# HELP ramblet_ping_corrupted_replies_total Answers whose payload differed from their probe's.
# TYPE ramblet_ping_corrupted_replies_total counter
ramblet_ping_corrupted_replies_total{target="echo.example:9596",address="192.0.2.7",port="9596"} 1
# HELP ramblet_ping_corrupted_replies_to_no_probe_total Replies with this run's marker whose damage leaves them answering no probe.
# TYPE ramblet_ping_corrupted_replies_to_no_probe_total counter
ramblet_ping_corrupted_replies_to_no_probe_total{target="echo.example:9596",address="192.0.2.7",port="9596"} 1
# HELP ramblet_ping_late_replies_total First replies to a probe that came after its wait ran out.
# TYPE ramblet_ping_late_replies_total counter
ramblet_ping_late_replies_total{target="echo.example:9596",address="192.0.2.7",port="9596"} 1
# HELP ramblet_ping_errors_total Sends refused and errors the network reported, by kind.
# TYPE ramblet_ping_errors_total counter
ramblet_ping_errors_total{target="echo.example:9596",address="192.0.2.7",port="9596",kind="other"} 3
# HELP ramblet_ping_probes_unanswered_when_stopped_total Probes still within their wait when the run stopped.
# TYPE ramblet_ping_probes_unanswered_when_stopped_total counter
ramblet_ping_probes_unanswered_when_stopped_total{target="echo.example:9596",address="192.0.2.7",port="9596"} 1
# HELP ramblet_ping_replies_dropped_by_host_total Datagrams this host's own socket dropped for want of room.
# TYPE ramblet_ping_replies_dropped_by_host_total counter
ramblet_ping_replies_dropped_by_host_total{target="echo.example:9596",address="192.0.2.7",port="9596"} 5
# HELP ramblet_ping_stray_datagrams_total Datagrams that answered no probe of this run.
# TYPE ramblet_ping_stray_datagrams_total counter
ramblet_ping_stray_datagrams_total{target="echo.example:9596",address="192.0.2.7",port="9596"} 0
# HELP ramblet_ping_round_trip_seconds Round trips of the probes answered within their wait.
# TYPE ramblet_ping_round_trip_seconds histogram
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="0.0001"} 1
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="0.00025"} 1
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="0.0005"} 2
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="0.001"} 2
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="0.0025"} 3
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="0.005"} 3
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="0.01"} 3
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="0.025"} 3
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="0.05"} 3
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="0.1"} 3
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="0.25"} 3
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="0.5"} 3
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="1"} 3
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="2.5"} 3
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="5"} 3
ramblet_ping_round_trip_seconds_bucket{target="echo.example:9596",address="192.0.2.7",port="9596",le="+Inf"} 4
ramblet_ping_round_trip_seconds_sum{target="echo.example:9596",address="192.0.2.7",port="9596"} 7.00158
ramblet_ping_round_trip_seconds_count{target="echo.example:9596",address="192.0.2.7",port="9596"} 4
# HELP ramblet_ping_success 1 when the target answered a probe from this flow, else 0.
# TYPE ramblet_ping_success gauge
ramblet_ping_success{target="echo.example:9596",address="192.0.2.7",port="9596"} 1
)";
    EXPECT_EQ(prometheusText(goldenRun()), expected);
}

TEST(PrometheusText, FlowsAreLabelledByTheirSourcePortAndTheProbeSaysWhetherAnyAnswered) {
    const std::string text = prometheusText(flowsRun());
    const std::vector<std::string> lines = linesOf(text);
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    const std::string answered = R"({target="[2001:db8::1]:7",address="2001:db8::1",port="7",source_port="40000"})";
    const std::string silent = R"({target="[2001:db8::1]:7",address="2001:db8::1",port="7",source_port="40001"})";
    EXPECT_TRUE(has("ramblet_ping_success" + answered + " 1")) << text;
    EXPECT_TRUE(has("ramblet_ping_success" + silent + " 0")) << text;
    EXPECT_TRUE(has("ramblet_ping_probes_lost_total" + silent + " 3")) << text;
    const std::string silentInf = silent.substr(0, silent.size() - 1) + R"(,le="+Inf"})";
    EXPECT_TRUE(has("ramblet_ping_round_trip_seconds_bucket" + silentInf + " 0")) << text;
    EXPECT_TRUE(has("ramblet_ping_round_trip_seconds_sum" + silent + " 0")) << text;
    EXPECT_TRUE(text.ends_with("# HELP probe_success 1 when any probe was answered, else 0.\n"
                               "# TYPE probe_success gauge\n"
                               "probe_success 1\n"
                               "# HELP probe_duration_seconds How long the probe took, in seconds.\n"
                               "# TYPE probe_duration_seconds gauge\n"
                               "probe_duration_seconds 0.3125\n"))
        << text;

    // Nothing probed: no figures of targets, and the probe failed.
    EXPECT_EQ(prometheusText(nothingProbedRun()),
              "# HELP probe_success 1 when any probe was answered, else 0.\n"
              "# TYPE probe_success gauge\n"
              "probe_success 0\n"
              "# HELP probe_duration_seconds How long the probe took, in seconds.\n"
              "# TYPE probe_duration_seconds gauge\n"
              "probe_duration_seconds 0.002\n");
}

TEST(PrometheusText, LabelValuesAreEscapedAndMadeValidUtf8) {
    for (const EscapeCase& c : escapeCases) EXPECT_EQ(escapeLabelValue(c.value), c.escaped) << c.name;
    // In the text, in place of the target.
    const std::string text = prometheusText(escapingRun());
    for (const EscapeCase& c : escapeCases)
        EXPECT_NE(text.find("ramblet_ping_success{target=\"" + c.escaped + "\",address="), std::string::npos) << c.name;
}

TEST(PrometheusText, EveryTextHasItsFamiliesWhole) {
    for (const auto& [name, text] : everyText()) expectWellFormed(name, text);
}

// The samples of `family` in `text`: labels (empty for none) and value.
std::vector<std::pair<std::string, std::string>> samplesOf(const std::string& text, const std::string& family) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& line : linesOf(text)) {
        if (line.starts_with("#") || metricName(line) != family) continue;
        const std::size_t space = line.rfind(' ');
        found.emplace_back(line.substr(family.size(), space - family.size()), line.substr(space + 1));
    }
    return found;
}

// A stray counts once: on the flow whose socket and address it reached, else on the run alone,
// whose sample has no labels; the family adds up to the run's figure, and its help says so.
TEST(PrometheusText, StraysOverSharedSocketsAreEachCountedOnce) {
    const RunSummary summary = sharedSummary();
    ASSERT_EQ(summary.strays, 3u + 4 + 5 + 7);
    const std::string text = prometheusText(summary);
    const auto strays = samplesOf(text, "ramblet_ping_stray_datagrams_total");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {R"({target="10.0.0.1:9596",address="10.0.0.1",port="9596",source_port="40000"})", "3"},
        {R"({target="10.0.0.1:9596",address="10.0.0.1",port="9596",source_port="40001"})", "4"},
        {R"({target="10.0.0.2:9596",address="10.0.0.2",port="9596",source_port="40000"})", "0"},
        {R"({target="10.0.0.2:9596",address="10.0.0.2",port="9596",source_port="40001"})", "5"},
        {"", "7"},
    };
    EXPECT_EQ(strays, expected) << text;
    std::uint64_t sum = 0;
    for (const auto& [labels, value] : strays) sum += std::stoull(value);
    EXPECT_EQ(sum, summary.strays);
    EXPECT_NE(text.find("# HELP ramblet_ping_stray_datagrams_total Datagrams that were no probe of their socket's target "
                        "and flow: labelled, those from a target's address on its flow's socket; unlabelled, those "
                        "from no target's address. Their sum is the run's.\n"),
              std::string::npos)
        << text;
    // The shared sockets' drops stay one sample of their own, as a flow's socket is not its alone.
    EXPECT_EQ(samplesOf(text, "ramblet_ping_replies_dropped_by_host_total"),
              (std::vector<std::pair<std::string, std::string>>{{"", "2"}}));

    // A connected socket hears its target alone: no sample of the run's, and the plain help.
    const std::string plain = prometheusText(plainSummary(straysTally(6)));
    EXPECT_EQ(samplesOf(plain, "ramblet_ping_stray_datagrams_total"),
              (std::vector<std::pair<std::string, std::string>>{
                  {R"({target="echo.example:9596",address="192.0.2.7",port="9596"})", "6"}}));
    EXPECT_NE(plain.find("# HELP ramblet_ping_stray_datagrams_total Datagrams that answered no probe of this run.\n"),
              std::string::npos);
}

// A summary's errors: every kind once, as the tally counted them.
TEST(PrometheusText, ASummaryGivesEveryErrorKindOnce) {
    PingTally tally = smallTally();
    tally.errors = 5;
    tally.errorsByKind = {};
    tally.errorsByKind[ErrorKind::refused] = 4;
    tally.errorsByKind[ErrorKind::tooBig] = 1;
    const auto errors = samplesOf(prometheusText(plainSummary(tally)), "ramblet_ping_errors_total");
    const std::string labels = R"({target="echo.example:9596",address="192.0.2.7",port="9596",kind=")";
    EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::string>>{
                          {labels + "unreachable\"}", "0"},
                          {labels + "refused\"}", "4"},
                          {labels + "ttl_exceeded\"}", "0"},
                          {labels + "too_big\"}", "1"},
                          {labels + "send_refused\"}", "0"},
                          {labels + "other\"}", "0"},
                      }));
}

// The prober's counters are what its store holds, its round trips cumulative per bound.
TEST(PrometheusText, TheProbersCountersAreItsFiguresAsTheyStand) {
    const std::string text = proberCountersText(proberFigures());
    const std::string busy = R"({target="echo.example",address="192.0.2.7",port="9596",flow="1",source_port="40001")";
    const std::string idle = R"({target="we\"ird\n)" "\xEF\xBF\xBD" R"(",address="2001:db8::1",port="7")";
    const std::pair<std::string, std::string> counters[] = {
        {"ramblet_ping_probes_sent_total", "10"},       {"ramblet_ping_replies_total", "6"},
        {"ramblet_ping_probes_lost_total", "3"},        {"ramblet_ping_duplicate_replies_total", "2"},
        {"ramblet_ping_reordered_replies_total", "1"},  {"ramblet_ping_corrupted_replies_total", "1"},
        {"ramblet_ping_corrupted_replies_to_no_probe_total", "4"},
        {"ramblet_ping_late_replies_total", "2"},       {"ramblet_ping_stray_datagrams_total", "7"},
        {"ramblet_ping_probes_unanswered_when_stopped_total", "1"},
        {"ramblet_ping_round_trip_seconds_count", "6"},
    };
    for (const auto& [family, value] : counters) {
        EXPECT_EQ(samplesOf(text, family), (std::vector<std::pair<std::string, std::string>>{{busy + "}", value}, {idle + "}", "0"}}))
            << family;
    }
    const auto errors = samplesOf(text, "ramblet_ping_errors_total");
    ASSERT_EQ(errors.size(), 2 * errorKinds.size());
    EXPECT_EQ(errors[1], std::make_pair(busy + R"(,kind="refused"})", std::string("5")));
    const auto buckets = samplesOf(text, "ramblet_ping_round_trip_seconds_bucket");
    ASSERT_EQ(buckets.size(), 2 * (roundTripBounds.size() + 1));
    // 80 us and 100 us at or below 0.1 ms, 300 us below 0.5 ms, 1.2 ms and 2 ms below 2.5 ms, 7 s past 5 s.
    const std::pair<std::string, std::string> expected[] = {
        {"0.0001", "2"}, {"0.00025", "2"}, {"0.0005", "3"}, {"0.001", "3"}, {"0.0025", "5"}, {"5", "5"}, {"+Inf", "6"}};
    for (const auto& [le, count] : expected) {
        const std::string labels = busy + ",le=\"" + le + "\"}";
        EXPECT_NE(std::find(buckets.begin(), buckets.end(), std::make_pair(labels, count)), buckets.end()) << le;
    }
    EXPECT_EQ(samplesOf(text, "ramblet_ping_round_trip_seconds_sum").front().second, "7.00368");
    EXPECT_EQ(samplesOf(text, "ramblet_ping_prober_targets"), (std::vector<std::pair<std::string, std::string>>{{"", "2"}}));
    EXPECT_EQ(samplesOf(text, "ramblet_ping_prober_reloads_total"),
              (std::vector<std::pair<std::string, std::string>>{{R"({outcome="done"})", "3"}, {R"({outcome="failed"})", "1"}}));
}

TEST(PrometheusText, EveryTextPassesPromtool) {
    const test::TempDir dir("ramblet-metrics");
    if (!test::promtoolCheck("", dir.path())) GTEST_SKIP() << "promtool is not installed (Debian's prometheus package brings it)";
    for (const auto& [name, text] : everyText()) {
        const test::Result result = *test::promtoolCheck(text, dir.path());
        EXPECT_EQ(result.status, 0) << name << ":\n" << result.out << result.err << "\n" << text;
        EXPECT_EQ(result.out + result.err, "") << name;
    }
}

}  // namespace
}  // namespace ramblet
