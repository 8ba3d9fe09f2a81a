// SPDX-License-Identifier: MIT
#include "summarytext.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "errnotext.hpp"
#include "netaddr.hpp"
#include "pingreport.hpp"
#include "quote.hpp"

namespace ramblet {

namespace {

// Milliseconds joined by '/', as ping's rtt line has them.
std::string millisList(std::initializer_list<double> nanos) {
    // A '/' goes only between values, so three values give a/b/c.
    std::string text;
    for (const double value : nanos) {
        if (!text.empty()) text += '/';
        text += millisText(value);
    }
    return text;
}

// Beyond this share of the rate asked, the rate sent is remarked on.
constexpr double rateMargin = 0.01;

std::string rateLine(const RateSummary& rate) {
    // No line is written when either rate is missing, or when sent is within 1% of asked. For
    // example, asked 100/s and sent 99.5/s is within the 1 margin, so nothing is shown; sent 98/s
    // gives a line.
    if (!rate.asked || !rate.sent || std::abs(*rate.sent - *rate.asked) <= *rate.asked * rateMargin) return {};
    return "rate: asked " + rateText(*rate.asked, 3) + "/s, sent " + rateText(*rate.sent, 3) + "/s over " +
           fixedText(rate.sendingSeconds.value_or(0), 3) + " s\n";
}

// The statistics of a run of one target, under `heading`.
std::string oneTargetText(const std::string& heading, const TallySummary& f, std::int64_t elapsedNanos,
                          bool withHistogram) {
    // ping's own lines, word for word: always "packets", duplicates and errors only when there are any.
    std::string text = "\n--- " + heading + " ramblet-ping statistics ---\n";
    text += std::to_string(f.transmitted) + " packets transmitted, " + std::to_string(f.received) + " received";
    if (f.duplicates) text += ", +" + std::to_string(f.duplicates) + " duplicates";
    if (f.errors) text += ", +" + std::to_string(f.errors) + " errors";
    // Loss is lost against settled probes. Elapsed time is truncated to whole milliseconds, so
    // 2,999,999 ns shows as 2ms.
    text += ", " + percentText(f.lost, f.settled) + " packet loss, time " + std::to_string(elapsedNanos / 1'000'000) +
            "ms\n";
    const RoundTripSummary& s = f.roundTrips;
    // The rtt line appears only when there was at least one round trip.
    if (s.samples) text += "rtt min/avg/max/mdev = " + millisList({s.min, s.avg, s.max, s.mdev}) + " ms\n";

    // Ours, a line per kind of figure, each only when one of its figures is not zero.
    if (f.reordered || f.corrupted || f.corruptedNoProbe || f.late || f.strays)
        text += "reordered " + std::to_string(f.reordered) + ", corrupted " + std::to_string(f.corrupted) +
                ", corrupted to no probe " + std::to_string(f.corruptedNoProbe) + ", late " + std::to_string(f.late) +
                ", strays " + std::to_string(f.strays) + "\n";
    // Each of these lines appears only when its count is not zero.
    if (f.droppedByHost) text += "dropped by this host " + std::to_string(f.droppedByHost) + "\n";
    if (f.unansweredWhenStopped) text += "unanswered when stopped " + std::to_string(f.unansweredWhenStopped) + "\n";
    // Not "rtt": scripts that pick ping's rtt line by that word must find one line only.
    if (s.samples) text += "percentiles p50/p90/p99/p99.9 = " + millisList({s.p50, s.p90, s.p99, s.p99_9}) + " ms\n";
    if (s.samples > 1) text += "jitter " + millisText(s.jitter) + " ms\n";  // a difference needs two round trips
    text += rateLine(f.rate);
    if (!f.replyMarks.empty()) {
        text += "reply marks:";
        // The first mark follows a space and later ones follow ", ", as in "reply marks: A x3, B
        // x1".
        const char* separator = " ";
        for (const auto& [mark, count] : f.replyMarks) {
            text += separator + markText(mark) + " x" + std::to_string(count);
            separator = ", ";
        }
        text += "\n";
    }
    // The histogram, when asked for, comes last, after every figure line.
    if (withHistogram) text += histogramText(f.histogram);
    return text;
}

// "flow from port 40001", "flow 3" when its port is not known, "pinned flow from port 40001",
// "fresh ports".
std::string flowName(const FlowSummary& flow, bool freshRun) {
    // The fresh-ports aggregate is named without any port or index.
    if (flow.fresh) return "fresh ports";
    const std::string kind = freshRun ? "pinned flow" : "flow";
    if (flow.sourcePort) return kind + " from port " + std::to_string(*flow.sourcePort);
    // In a fresh run, a pinned flow whose port is unknown gets no index; in any other run, it gets
    // its index.
    return freshRun ? kind : kind + " " + std::to_string(flow.index);
}

// This is called only when f.errors is not zero. Kinds with a zero count are left out, as in
// "errors 3 (A 2, B 1)".
std::string errorsText(const TallySummary& f) {
    std::string kinds;
    for (const ErrorKind kind : errorKinds) {
        if (!f.errorsByKind[kind]) continue;
        kinds += (kinds.empty() ? "" : ", ") + std::string(errorKindName(kind)) + " " + std::to_string(f.errorsByKind[kind]);
    }
    return "errors " + std::to_string(f.errors) + " (" + kinds + ")";
}

std::string flowLines(const RunSummary& summary, const TargetSummary& target) {
    // Flows are listed only when the target is marked to show them.
    if (!target.showsFlows) return {};
    std::string text;
    for (const FlowSummary& flow : target.flows) {
        std::string line = targetSummaryLine(flowName(flow, summary.settings.fresh), flow.figures);
        if (flow.outlier && flow.outlier->flagged()) {
            const OutlierFinding& finding = *flow.outlier;
            // This removes the newline that targetSummaryLine ends with, so the outlier note stays
            // on the flow's line, as in ", outlier (loss, round trip)", and then adds its own
            // newline back.
            line.pop_back();
            line += std::string(", outlier (") + (finding.byLoss ? "loss" : "") +
                    (finding.byLoss && finding.byRoundTrip ? ", " : "") + (finding.byRoundTrip ? "round trip" : "") + ")\n";
        }
        // Flow lines are indented two spaces under their target.
        text += "  " + line;
    }
    // The fresh verdict's own line follows its flows, when it has one.
    if (target.fresh && !target.fresh->line.empty()) text += "  " + target.fresh->line + "\n";
    return text;
}

// What the run's shared sockets counted for no target in particular, when not zero.
std::string runWideLines(const RunSummary& summary) {
    std::string text;
    // Only run-wide counts that are not zero get a line.
    if (summary.straysFromNoTarget)
        text += "strays " + std::to_string(summary.straysFromNoTarget) + " (datagrams from no target)\n";
    if (summary.droppedBySharedSockets)
        text += "dropped by this host " + std::to_string(summary.droppedBySharedSockets) + "\n";
    return text;
}

}  // namespace

std::string histogramText(const std::vector<HistogramRow>& rows) {
    // No rows means no histogram and no heading.
    if (rows.empty()) return {};
    constexpr std::size_t barWidth = 40;
    std::uint64_t most = 0;
    // Bars are scaled to the largest row, which gets the full 40 characters. For example, with a
    // largest count of 20, a count of 5 rounds to 10 '#'.
    for (const HistogramRow& row : rows) most = std::max(most, row.count);
    std::string text = "round trips (ms):\n";
    for (const HistogramRow& row : rows) {
        const auto bar = static_cast<std::size_t>(
            std::llround(static_cast<double>(row.count) * barWidth / static_cast<double>(most)));
        // A line longer than this buffer is cut short by snprintf.
        char line[160];
        // The bounds fill 10 columns each, and the bar is padded to 40, so the counts line up in
        // one column.
        std::snprintf(line, sizeof line, "%10s - %-10s |%-*s| %llu\n", millisText(row.low).c_str(),
                      millisText(row.high).c_str(), static_cast<int>(barWidth), std::string(bar, '#').c_str(),
                      static_cast<unsigned long long>(row.count));
        text += line;
    }
    return text;
}

std::string targetName(const RunTarget& target) {
    // The typed host is shown only when it differs from the endpoint's text, as "typed (peer)";
    // otherwise the peer is shown alone.
    const std::string peer = endpointText(target.peer);
    const std::string typed = printableHost(target.typed);
    return typed == peer ? peer : typed + " (" + peer + ")";
}

std::string targetSummaryLine(const std::string& name, const TallySummary& f) {
    std::string line = name + " : xmt/rcv/%loss = " + std::to_string(f.transmitted) + "/" + std::to_string(f.received) +
                       "/" + percentText(f.lost, f.settled);
    const RoundTripSummary& s = f.roundTrips;
    if (s.samples) line += ", min/avg/max = " + millisText(s.min) + "/" + millisText(s.avg) + "/" + millisText(s.max);
    // Each figure is appended only when its count is not zero.
    const auto figure = [&line](std::string_view words, std::uint64_t count) {
        if (count) line += ", " + std::string(words) + " " + std::to_string(count);
    };
    figure("duplicates", f.duplicates);
    figure("reordered", f.reordered);
    // Named as the one-target statistics name them, so that a figure reads the same in either shape.
    figure("corrupted", f.corrupted);
    figure("corrupted to no probe", f.corruptedNoProbe);
    figure("late", f.late);
    figure("strays", f.strays);
    figure("dropped by this host", f.droppedByHost);
    figure("unanswered when stopped", f.unansweredWhenStopped);
    if (f.errors) line += ", " + errorsText(f);
    // A target that sent nothing shows its last send error. One that sent but got no reply says
    // "no answer". The two cases never appear together.
    if (f.transmitted == 0 && f.lastSendError)
        line += ", not sent: " + errnoText(f.lastSendError);
    else if (f.received == 0 && f.transmitted)
        line += ", no answer";
    // The trailing newline is relied on by flowLines, which removes it to append an outlier note.
    return line + "\n";
}

void writeSummaryText(const RunSummary& summary, bool withHistogram, const TextSink& out) {
    if (summary.shape != RunShape::severalTargets) {
        if (summary.targets.empty()) return;
        const TargetSummary target = summary.targets.front();
        // An empty run heading falls back to the target as typed, made printable.
        const std::string heading = summary.heading.empty() ? printableHost(target.target.typed) : summary.heading;
        out(oneTargetText(heading, target.figures, summary.elapsedNanos, withHistogram) + flowLines(summary, target) +
            runWideLines(summary));
        return;
    }
    // A blank line opens the block, as ping's statistics start after one.
    out("\n");
    for (const TargetSummary& target : summary.targets)
        out(targetSummaryLine(targetName(target.target), target.figures) + flowLines(summary, target));
    // Names that did not resolve come after every resolved target, each with its reason.
    for (const UnresolvedTarget& unresolved : summary.unresolved)
        out(printableHost(unresolved.typed) + " : not resolved: " + unresolved.reason + "\n");
    out(runWideLines(summary));
}

std::string summaryText(const RunSummary& summary, bool withHistogram) {
    // This collects the same writer's output, so the returned string and the streamed text are the
    // same.
    return gathered([&](const TextSink& out) { writeSummaryText(summary, withHistogram, out); });
}

}  // namespace ramblet
