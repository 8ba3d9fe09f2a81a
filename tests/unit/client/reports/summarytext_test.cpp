// SPDX-License-Identifier: MIT
// The closing text of a run: ping's lines for one target, fping's for several, a line per flow,
// and what the run alone holds.
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "probefixtures.hpp"
#include "summaryfixtures.hpp"
#include "summaryjson.hpp"
#include "summarytext.hpp"

namespace ramblet {
namespace {

// Thirty round trips of 0.1 ms and ten of 10 ms. The histogram must show both groups as separate
// rows with empty rows between them, and not merge them into one wide bar.
TEST(PingSummary, HistogramShowsBothModesOfABimodalPath) {
    std::vector<std::int64_t> rtts(30, 100'000);
    rtts.insert(rtts.end(), 10, 10'000'000);
    RoundTripStats stats;
    for (const std::int64_t rtt : rtts) addRoundTrip(stats, rtt);
    const std::string text = histogramText(histogramRows(stats));
    // The groups are the row's lower bound, its upper bound, its bar of '#' and its count. The
    // regex ignores the padding around them, so the test does not depend on column widths.
    const std::regex row(R"( *([0-9.]+) - ([0-9.]+) *\|(#*) *\| (\d+)\n)");
    std::vector<std::pair<std::size_t, std::uint64_t>> rows;  // bar length, count
    // Each match is one histogram row. Only the bar length and the count are kept, in the order
    // the rows are printed.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it)
        rows.emplace_back((*it)[3].length(), std::stoull((*it)[4]));
    ASSERT_EQ(rows.size(), 10u) << text;
    // The fullest row gets the longest bar, 40 characters for 30 replies. The bar lengths of the
    // other rows are measured against it.
    EXPECT_EQ(rows.front(), std::make_pair(std::size_t{40}, std::uint64_t{30}));
    // Ten replies against thirty is 10/30 of 40, which is 13.33 characters, and the row shows 13.
    EXPECT_EQ(rows.back(), std::make_pair(std::size_t{13}, std::uint64_t{10}));
    // Every row between the two modes must be empty, so the gap between them stays visible.
    for (std::size_t i = 1; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i].second, 0u) << text;
    // The first row starts at the minimum, 0.100 ms, and ends at 0.158 ms. That is the ratio
    // 100^(1/10), which ten rows of equal ratio from 0.1 to 10 ms would give.
    EXPECT_TRUE(text.starts_with("round trips (ms):\n     0.100 - 0.158")) << text;
    RoundTripStats single;
    addRoundTrip(single, 5);
    // A single round trip gives no histogram at all, not even the heading.
    EXPECT_EQ(histogramText(histogramRows(single)), "");
}

// A tally of `sent` probes, every wait run out, answered with these round trips (nanoseconds).
PingTally answeredTally(std::size_t sent, const std::vector<std::int64_t>& roundTrips) {
    // The round trips go into the tally's stats, and received is set to their number. A list
    // shorter than sent therefore means the rest were lost, since every wait has run out.
    PingTally tally = settledTally(sent);
    for (const std::int64_t rtt : roundTrips) addRoundTrip(tally.roundTrips, rtt);
    tally.received = roundTrips.size();
    return tally;
}

// ping's lines word for word, then ours, each only when it has something to say. Whole texts, so
// that a line out of place or one too many shows.
TEST(PingSummary, PingsLinesFirstThenOurs) {
    // Takes the tally by value, applies the change and returns the copy. This lets a const case
    // table hold tallies built from a helper plus a few edited fields.
    const auto with = [](PingTally tally, auto change) {
        change(tally);
        return tally;
    };
    std::vector<std::int64_t> thousand;
    // 1 µs to 1 ms in 1 µs steps, so percentile N lands on N/1000 ms. p99.9 is then 0.999 ms, a
    // rank of its own that differs from both p99 and max.
    for (std::int64_t i = 1; i <= 1000; ++i) thousand.push_back(i * 1000);
    // The target name in the heading is the name passed to plainSummary below, "h:9596".
    const std::string head = "\n--- h:9596 ramblet-ping statistics ---\n";
    struct Case {
        std::string_view what;
        PingTally tally;
        std::string expected;
    };
    // For replies of 1, 2 and 3 ms, mdev 0.816 is the population standard deviation, sqrt(2/3).
    // Jitter 1.000 is consistent with the mean gap between successive replies. A 4/9 loss prints
    // with two decimals as 44.44%, while whole losses print without decimals.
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
                  // Once any of our counts is non-zero, the line lists all five of them, zeros
                  // included. It comes between the rtt line and the percentiles line, as does the
                  // line for the host's drops.
                  t.strays = 2, t.late = 1, t.droppedByHost = 7;
                  // Set with 0xb8 first, yet the expected text lists 0x00 first. The marks are
                  // printed by value, not by the order in which they were set.
                  t.repliesByMark = {{0xb8, 1}, {0x00, 3}};
              }),
         head + "4 packets transmitted, 1 received, 75% packet loss, time 7ms\n"
                "rtt min/avg/max/mdev = 2.000/2.000/2.000/0.000 ms\n"
                "reordered 0, corrupted 0, corrupted to no probe 0, late 1, strays 2\n"
                "dropped by this host 7\n"
                "percentiles p50/p90/p99/p99.9 = 2.000/2.000/2.000/2.000 ms\n"
                "reply marks: 0x00 x3, 0xb8 x1\n"},
    };
    // Each case is checked both with and without the histogram. The histogram is appended after
    // the case's whole text and changes nothing before it.
    for (const Case& c : cases) {
        // 7'654'321 ns of run time prints as "time 7ms", so the time is cut down to whole
        // milliseconds, not rounded.
        const RunSummary summary = plainSummary(c.tally, {}, 7'654'321, "h:9596");
        EXPECT_EQ(summaryText(summary, false), c.expected) << c.what;
        // The histogram comes last, and only when asked for (not with -q).
        EXPECT_EQ(summaryText(summary, true), c.expected + histogramText(histogramRows(c.tally.roundTrips))) << c.what;
    }
    const std::string full = summaryText(plainSummary(answeredTally(3, {1'000'000, 2'000'000, 3'000'000}), {}, 0, "h"), true);
    // With the histogram asked for, its heading follows the jitter line directly. Its first row
    // starts at the minimum round trip, 1.000 ms.
    EXPECT_NE(full.find("jitter 1.000 ms\nround trips (ms):\n     1.000 - 1.442 "), std::string::npos) << full;
}

// Loss counts only probes whose wait ran out; our figures get their lines only when there are
// any; the rate is remarked on only when the one sent strays from the one asked.
TEST(PingSummary, StoppedProbesCorruptedRepliesAndTheRateKept) {
    // Each case is a stopped count, a corrupted-to-no-probe count and an optional pace, together
    // with the text lines and the JSON loss percent expected from them.
    struct Case {
        std::uint64_t unansweredWhenStopped, corruptedNoProbe;
        std::optional<SendingPace> pace;
        std::string lines, rateLine;
        double lossPercent;
    };
    // Four sent and one received. Probes unanswered when stopped leave the loss figure: with 1
    // stopped, 2 of 3 are lost (66.67%), and with 3 stopped, 0 of 1 are lost. The rate is
    // 1e9/interval asked against sent/sending time. 1 ms over 4 ms for four probes sends as asked,
    // while 333.3 against 317.5 (4/0.0126 s) is remarked on.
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
        // Without a pace the tally has no rate to report, so no rate line may appear.
        if (c.pace) recordPace(tally, *c.pace);
        const std::string text = summaryText(plainSummary(tally, {}, 5'000'000, "h"), true);
        if (!c.lines.empty()) {
            // The expected lines must follow the heading directly and be followed by the
            // percentiles line, so an extra or misplaced line fails the search.
            EXPECT_NE(text.find("---\n" + c.lines + "percentiles "), std::string::npos) << text;
        }
        // The rate line appears exactly when the case expects one: neither missing nor added where
        // the rates agree.
        EXPECT_EQ(text.find("rate:") != std::string::npos, !c.rateLine.empty()) << text;
        if (!c.rateLine.empty()) {
            EXPECT_NE(text.find("\n" + c.rateLine), std::string::npos) << text;
        }
        // The JSON is built from the same tally, so its counts and loss percent must agree with
        // the text's.
        const nlohmann::json json = nlohmann::json::parse(jsonSummary(plainSummary(tally)));
        EXPECT_EQ(json["unanswered_when_stopped"], c.unansweredWhenStopped);
        EXPECT_EQ(json["corrupted_no_probe"], c.corruptedNoProbe);
        EXPECT_DOUBLE_EQ(json["loss_percent"].get<double>(), c.lossPercent);
    }
    // Three probes over 12.5 ms is 3/0.0125 = 240 per second.
    PingTally paced = sentTally(3);
    recordPace(paced, {3'000'000, 12'500'000});
    // The asked rate of 1e9/3e6 per second reaches the JSON as 333.333333, six decimals, while 240
    // is written with none.
    EXPECT_EQ(nlohmann::json::parse(jsonSummary(plainSummary(paced)))["rate"],
              nlohmann::json::parse(R"({"asked_per_s":333.333333,"sent_per_s":240,"sending_s":0.0125})"));
    // A whole rate is a whole number, as scripts read it.
    EXPECT_NE(jsonSummary(plainSummary(paced)).find("\"sent_per_s\":240,"), std::string::npos);
}

TEST(SummaryText, EachTargetGetsFpingsLineThenOurFigures) {
    ErrorKindCounts refused;
    refused[ErrorKind::refused] = 4;
    ErrorKindCounts sendRefused;
    sendRefused[ErrorKind::sendRefused] = 3;
    ErrorKindCounts refusedAndOther = refused;
    refusedAndOther[ErrorKind::other] = 1;
    // The average of 51, 70, 103, 60 and 66 µs is 350/5 = 70 µs, so the line reads 0.070.
    PingTally duplicated = tallyOf(5, {51'000, 70'000, 103'000, 60'000, 66'000});
    duplicated.duplicates = 2;
    duplicated.late = 1;
    // Nothing sent and 3 errors. With no probe out, the loss prints as 0%, and the last send error
    // is given in words in place of "no answer".
    PingTally unsent = tallyOf(0, {}, 3);
    // Replies that carry another probe's number: each fails its checks and answers no probe sent.
    PingTally renumbered = tallyOf(6, {});
    // Six replies that each name no sent probe. They are counted as corrupted to no probe, not as
    // received, so all six probes show as lost.
    renumbered.corruptedNoProbe = 6;
    renumbered.strays = 1;
    renumbered.droppedByHost = 2;
    struct Case {
        std::string name;
        PingTally tally;
        ErrorKindCounts errors;
        int lastSendError;
        std::string line;
    };
    // After the fping-style figures, the extras follow in a fixed order: duplicates, late, errors
    // with their kinds, corrupted to no probe, strays, dropped by this host. Then comes "no
    // answer" or the send error when nothing came back.
    const Case cases[] = {
        {"127.0.0.1:9596", tallyOf(5, {51'000, 70'000, 103'000, 60'000, 66'000}), {}, 0,
         "127.0.0.1:9596 : xmt/rcv/%loss = 5/5/0%, min/avg/max = 0.051/0.070/0.103\n"},
        {"[::1]:7", duplicated, {}, 0,
         "[::1]:7 : xmt/rcv/%loss = 5/5/0%, min/avg/max = 0.051/0.070/0.103, duplicates 2, late 1\n"},
        {"10.0.0.3:9596", tallyOf(4, {}), {}, 0, "10.0.0.3:9596 : xmt/rcv/%loss = 4/0/100%, no answer\n"},
        {"10.0.0.4:9596", tallyOf(4, {}, 4), refused, 0,
         "10.0.0.4:9596 : xmt/rcv/%loss = 4/0/100%, errors 4 (refused 4), no answer\n"},
        {"10.0.9.9:9596", unsent, sendRefused, ENETUNREACH,
         "10.0.9.9:9596 : xmt/rcv/%loss = 0/0/0%, errors 3 (send_refused 3), not sent: network is unreachable\n"},
        {"127.0.0.1:9597", renumbered, {}, 0,
         "127.0.0.1:9597 : xmt/rcv/%loss = 6/0/100%, corrupted to no probe 6, strays 1, dropped by this host 2, no answer\n"},
        // Every kind there is, in the order of the kinds.
        {"10.0.0.5:9596", tallyOf(6, {1'000'000, 1'000'000}, 5), refusedAndOther, 0,
         "10.0.0.5:9596 : xmt/rcv/%loss = 6/2/66.67%, min/avg/max = 1.000/1.000/1.000, errors 5 (refused 4, other 1)\n"},
    };
    // The case is taken by value so its tally can be given the error kinds and the last send
    // error, which the const table cannot hold directly.
    for (Case c : cases) {
        c.tally.errorsByKind = c.errors;  // the tally's own kinds, which add up to its errors
        c.tally.lastSendError = c.lastSendError;
        EXPECT_EQ(targetSummaryLine(c.name, summarizeTally(c.tally)), c.line) << c.name;
    }
}


}  // namespace
}  // namespace ramblet
