// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "prometheustext.hpp"

namespace ramblet {
namespace {

// One label value with the exact text it must become. The name only labels failures.
struct EscapeCase {
    std::string name;
    std::string value;
    std::string escaped;
};

// Backslash, double quote and newline are escaped, and tab and carriage return pass through. An
// escape already in the input is escaped again, not read back. Each invalid byte becomes one
// U+FFFD (EF BF BD): overlong C0 AF gives two, a surrogate's three bytes give three, a code point
// past U+10FFFF gives four, and a lead byte cut off at the end gives one.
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

// The prober's counters with one series per escape case, the value as the target was listed.
ProberFigures escapingFigures() {
    ProberFigures figures;
    // Ports count up from 1, one per case, in the cases' order.
    std::uint16_t port = 1;
    for (const EscapeCase& c : escapeCases) figures.series.push_back({{c.value, "127.0.0.1", port++, std::nullopt}, {}});
    figures.targets = figures.series.size();
    return figures;
}

// Every text these tests produce, by name.
std::vector<std::pair<std::string, std::string>> everyText() {
    // The empty ProberFigures case checks that a prober with nothing listed still gives
    // well-formed text.
    return {{"prober", proberCountersText(proberFigures())},
            {"prober without targets", proberCountersText({})},
            {"escaping", proberCountersText(escapingFigures())}};
}

// std::getline drops the empty piece after the final newline, so no blank last line appears.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The metric name ends at the first '{' or space, so this works for samples with labels and
// without.
std::string metricName(const std::string& sampleLine) { return sampleLine.substr(0, sampleLine.find_first_of("{ ")); }

// HELP then TYPE before every family's samples, each family once with its samples together,
// counters named _total, every name ramblet_ping_..., and a newline at the end.
void expectWellFormed(const std::string& name, const std::string& text) {
    SCOPED_TRACE(name);
    // An empty text passes, because it has no family to check.
    ASSERT_TRUE(text.empty() || text.ends_with('\n'));
    std::set<std::string> families;
    std::string family, type;
    const std::vector<std::string> lines = linesOf(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with("# HELP ")) {
            // The family is the second word of the HELP line: from column 7 up to the next space.
            family = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(families.insert(family).second) << "family given twice: " << family;
            ASSERT_LT(i + 1, lines.size());
            const std::string typeLine = "# TYPE " + family + " ";
            // TYPE must follow its HELP directly; anything else between them fails here.
            ASSERT_TRUE(lines[i + 1].starts_with(typeLine)) << lines[i + 1];
            type = lines[i + 1].substr(typeLine.size());
            // Only counters are held to the _total suffix; gauges and histograms may be named
            // otherwise.
            EXPECT_TRUE(type != "counter" || family.ends_with("_total")) << family;
            ++i;
            continue;
        }
        // Any other '#' line, such as a TYPE out of place, fails the test.
        ASSERT_FALSE(line.starts_with("#")) << line;
        const std::string metric = metricName(line);
        // A histogram's samples belong to it under three suffixed names. Every other sample must
        // carry exactly the family name of the HELP above it, so a family whose samples are split
        // by another's fails here.
        if (type == "histogram")
            EXPECT_TRUE(metric == family + "_bucket" || metric == family + "_sum" || metric == family + "_count") << line;
        else
            EXPECT_EQ(metric, family) << line;
        EXPECT_TRUE(metric.starts_with("ramblet_ping_")) << line;
    }
}

TEST(PrometheusText, LabelValuesAreEscapedAndMadeValidUtf8) {
    for (const EscapeCase& c : escapeCases) EXPECT_EQ(escapeLabelValue(c.value), c.escaped) << c.name;
    // In the text, in place of the target.
    const std::string text = proberCountersText(escapingFigures());
    // The escaped value must sit right after target=" and before address=, so target is the first
    // label.
    for (const EscapeCase& c : escapeCases)
        EXPECT_NE(text.find("ramblet_ping_probes_sent_total{target=\"" + c.escaped + "\",address="), std::string::npos)
            << c.name;
}

// A value reads back as the double it was, in as few characters as that takes; the format's own
// words where there is no number.
TEST(PrometheusText, SampleValuesReadBackAsTheSameDouble) {
    // The shortest text that round-trips is used: 0.1 + 0.2 needs all 17 significant digits, 1e-9
    // takes exponent form with two exponent digits, and 12345678901 prints whole.
    const std::pair<double, std::string> cases[] = {
        {0.0, "0"},           {1.0, "1"},         {0.3125, "0.3125"},
        {7.00158, "7.00158"}, {1e-9, "1e-09"},    {12345678901.0, "12345678901"},
        {-0.5, "-0.5"},       {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) {
        const std::string written = sampleValueText(value);
        EXPECT_EQ(written, text);
        double back = 0;
        // Reading back with from_chars, the value must equal the original exactly, not
        // approximately.
        std::from_chars(written.data(), written.data() + written.size(), back);
        EXPECT_EQ(back, value) << written;
    }
    // Non-numbers use the exposition format's spellings.
    EXPECT_EQ(sampleValueText(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(sampleValueText(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(sampleValueText(-std::numeric_limits<double>::infinity()), "-Inf");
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
        // Because the metric name matched exactly, the labels start at family.size(). They are
        // either empty or the whole "{...}", and the value follows the last space.
        found.emplace_back(line.substr(family.size(), space - family.size()), line.substr(space + 1));
    }
    return found;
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
        // Every counter lists both series in the order they were pushed: busy with its count, then
        // idle with 0.
        EXPECT_EQ(samplesOf(text, family), (std::vector<std::pair<std::string, std::string>>{{busy + "}", value}, {idle + "}", "0"}}))
            << family;
    }
    const auto errors = samplesOf(text, "ramblet_ping_errors_total");
    // Every series has one sample per error kind. The test expects busy's samples first, with
    // refused as the second kind.
    ASSERT_EQ(errors.size(), 2 * errorKinds.size());
    EXPECT_EQ(errors[1], std::make_pair(busy + R"(,kind="refused"})", std::string("5")));
    const auto buckets = samplesOf(text, "ramblet_ping_round_trip_seconds_bucket");
    // Each series has one bucket per bound plus the +Inf bucket.
    ASSERT_EQ(buckets.size(), 2 * (roundTripBounds.size() + 1));
    // 80 us and 100 us at or below 0.1 ms, 300 us below 0.5 ms, 1.2 ms and 2 ms below 2.5 ms, 7 s past 5 s.
    const std::pair<std::string, std::string> expected[] = {
        {"0.0001", "2"}, {"0.00025", "2"}, {"0.0005", "3"}, {"0.001", "3"}, {"0.0025", "5"}, {"5", "5"}, {"+Inf", "6"}};
    // Buckets are cumulative, so +Inf holds all six round trips. Only some bounds are checked, and
    // std::find ignores their order.
    for (const auto& [le, count] : expected) {
        const std::string labels = busy + ",le=\"" + le + "\"}";
        EXPECT_NE(std::find(buckets.begin(), buckets.end(), std::make_pair(labels, count)), buckets.end()) << le;
    }
    EXPECT_EQ(samplesOf(text, "ramblet_ping_round_trip_seconds_sum").front().second, "7.00368");
    // The gauge has no labels, so its label text is empty.
    EXPECT_EQ(samplesOf(text, "ramblet_ping_prober_targets"), (std::vector<std::pair<std::string, std::string>>{{"", "2"}}));
    EXPECT_EQ(samplesOf(text, "ramblet_ping_prober_reloads_total"),
              (std::vector<std::pair<std::string, std::string>>{{R"({outcome="done"})", "3"}, {R"({outcome="failed"})", "1"}}));
}

TEST(PrometheusText, EveryTextPassesPromtool) {
    const test::TempDir dir("ramblet-metrics");
    // Checking an empty text tests whether promtool is present: an empty result means it is
    // missing and the test is skipped. After that the result is dereferenced directly.
    if (!test::promtoolCheck("", dir.path())) GTEST_SKIP() << "promtool is not installed (Debian's prometheus package brings it)";
    for (const auto& [name, text] : everyText()) {
        const test::Result result = *test::promtoolCheck(text, dir.path());
        EXPECT_EQ(result.status, 0) << name << ":\n" << result.out << result.err << "\n" << text;
        // Any output from promtool, warnings included, fails the text even when the exit status is
        // 0.
        EXPECT_EQ(result.out + result.err, "") << name;
    }
}

}  // namespace
}  // namespace ramblet
