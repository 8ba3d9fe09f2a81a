// SPDX-License-Identifier: MIT
#include "fleetreport.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "errnotext.hpp"
#include "pingreport.hpp"
#include "prometheustext.hpp"
#include "quote.hpp"

namespace ramblet {

namespace {

using Json = nlohmann::ordered_json;

// Probes whose fate is known: neither still waiting nor left unanswered at the stop. For example,
// 10 transmitted, 2 waiting and 1 unanswered when stopped leaves 7 settled, the denominator of the
// loss percentage.
std::uint64_t settledOf(const PingTally& tally) { return tally.transmitted - tally.unansweredWhenStopped - tally.waiting; }

// A flow's figures for the outlier test; median and p99 are filled in only when the flow has round
// trips.
FlowFigures figuresOf(const PingTally& tally) {
    FlowFigures figures;
    figures.settled = settledOf(tally);
    figures.lost = tally.lost();
    figures.roundTrips = tally.roundTrips.samples;
    if (figures.roundTrips) {
        figures.median = roundTripPercentile(tally.roundTrips, 50);
        figures.p99 = roundTripPercentile(tally.roundTrips, 99);
    }
    return figures;
}

// A target's figures: its one flow's tally as it is, or its flows added up.
struct TargetFigures {
    std::optional<PingTally> sum;
    // Points either into the target's one flow or at `sum`, so the target must outlive it.
    const PingTally* tally = nullptr;
};

TargetFigures figuresOfTarget(const TargetResult& target) {
    TargetFigures figures;
    // One flow: its tally is used in place, with no copy or summing.
    if (target.flows.size() == 1) {
        figures.tally = &target.flows.front().tally;
    } else {
        figures.sum = addedUp(target.flows);
        figures.tally = &*figures.sum;
    }
    return figures;
}

// "flow from port 40001", "flow 3" when its port is not known, "pinned flow from port 40001",
// "fresh ports".
std::string flowName(const FlowResult& flow, std::size_t index, bool freshRun) {
    // A fresh flow is named for the whole set of fresh ports, whatever its own port.
    if (flow.fresh) return "fresh ports";
    const std::string kind = freshRun ? "pinned flow" : "flow";
    if (flow.sourcePort) return kind + " from port " + std::to_string(*flow.sourcePort);
    // In a --fresh run a pinned flow without a known port is named without a number.
    return freshRun ? kind : kind + " " + std::to_string(index);
}

std::string errorsText(const ErrorKindCounts& errors, std::uint64_t total) {
    std::string text = "errors " + std::to_string(total);
    std::string kinds;
    for (const ErrorKind kind : errorKinds) {
        // Errors not charged to any kind are added to "other". For example, a total of 5 with
        // kinds summing to 3 gives other 2 more. With a non-zero total this leaves the list
        // non-empty.
        const std::uint64_t count = errors[kind] + (kind == ErrorKind::other && total > errors.total() ? total - errors.total() : 0);
        if (!count) continue;
        kinds += (kinds.empty() ? "" : ", ") + std::string(errorKindName(kind)) + " " + std::to_string(count);
    }
    return text + " (" + kinds + ")";
}

std::string flowLines(const FleetReport& report, std::size_t t) {
    const TargetResult& target = report.run.targets[t];
    // A target of one flow outside --fresh gets no flow lines, only its own summary.
    if (target.flows.size() < 2 && !report.settings.fresh) return {};
    std::string text;
    for (std::size_t f = 0; f < target.flows.size(); ++f) {
        const FlowResult& flow = target.flows[f];
        std::string line = targetSummaryLine(flowName(flow, f, report.settings.fresh), flow.tally,
                                             flow.tally.errorsByKind, flow.tally.lastSendError);
        if (flow.outlier) {
            const OutlierFinding& finding = report.outliers[t][f];
            // The summary line ends in a newline; it is dropped so the outlier note goes before
            // it, giving for example ", outlier (loss, round trip)\n".
            line.pop_back();
            line += std::string(", outlier (") + (finding.byLoss ? "loss" : "") +
                    (finding.byLoss && finding.byRoundTrip ? ", " : "") + (finding.byRoundTrip ? "round trip" : "") + ")\n";
        }
        text += "  " + line;
    }
    // The verdict concerns the first flow, which is the pinned one; an empty verdict line adds
    // nothing.
    if (report.fresh[t]) {
        const FlowResult& pinned = target.flows.front();
        const std::string verdict = freshVerdictLine(*report.fresh[t], pinned.sourcePort);
        if (!verdict.empty()) text += "  " + verdict + "\n";
    }
    return text;
}

// What the run's shared sockets counted for no target in particular, when not zero.
std::string runWideLines(const FleetReport& report) {
    std::string text;
    // Each count gets a line only when it is not zero.
    if (report.run.strays) text += "strays " + std::to_string(report.run.strays) + " (datagrams from no target)\n";
    if (report.run.droppedByHost) text += "dropped by this host " + std::to_string(report.run.droppedByHost) + "\n";
    return text;
}

RunFacts factsOf(const FleetReport& report, const RunTarget& target) {
    return {target.typed, ipText(target.peer), portOf(target.peer), report.startReal, report.settings, report.version};
}

// With exceptions off, text that fails to parse yields a discarded value instead of throwing.
Json parsed(const std::string& text) { return Json::parse(text, nullptr, false); }

Json errorsJson(const ErrorKindCounts& errors, std::uint64_t total) {
    Json json = Json::object();
    // Every kind is listed, zeros included, unlike the text form, which skips them; the same
    // remainder goes to "other".
    for (const ErrorKind kind : errorKinds)
        json[std::string(errorKindName(kind))] =
            errors[kind] + (kind == ErrorKind::other && total > errors.total() ? total - errors.total() : 0);
    return json;
}

// A plain run's figures of a tally, without the facts of the run around them.
Json figuresJson(const PingTally& tally, const RunFacts& facts) {
    Json json = parsed(jsonSummary(tally, facts));
    // The run's facts are dropped so that a flow's entry keeps only its figures.
    for (const char* key : {"version", "target", "address", "port", "start", "settings"}) json.erase(key);
    return json;
}

Json freshJson(const FreshWatch& watch, std::optional<std::uint16_t> pinnedPort) {
    Json json;
    const FreshOutcome outcome = freshOutcome(watch);
    // Indexed by the outcome's value, so this order must follow FreshOutcome's.
    constexpr const char* names[] = {"answering", "black_holed", "all_silent", "never_answered"};
    json["outcome"] = names[static_cast<int>(outcome)];
    json["black_holed"] = outcome == FreshOutcome::blackHoled;
    json["pinned_port"] = pinnedPort ? Json(*pinnedPort) : Json(nullptr);
    json["silent_since_seq"] = watch.silentSince ? Json(*watch.silentSince) : Json(nullptr);
    json["silent_probes"] = watch.silentProbes;
    json["fresh_answered"] = watch.freshAnswered;
    json["fresh_settled"] = watch.freshSettled;
    const std::string line = freshVerdictLine(watch, pinnedPort);
    json["line"] = line.empty() ? Json(nullptr) : Json(line);
    return json;
}

// The entry of one target: its facts and figures, its errors by kind, and its flows.
Json targetJson(const FleetReport& report, std::size_t t) {
    const TargetResult& target = report.run.targets[t];
    const TargetFigures figures = figuresOfTarget(target);
    const RunFacts facts = factsOf(report, target.target);
    // The target's summary is built from its summed tally when it has several flows.
    Json json = parsed(jsonSummary(*figures.tally, facts));
    json["errors_by_kind"] = errorsJson(figures.tally->errorsByKind, figures.tally->errors);
    if (target.flows.size() > 1 || report.settings.fresh) {
        Json flows = Json::array();
        for (std::size_t f = 0; f < target.flows.size(); ++f) {
            const FlowResult& flow = target.flows[f];
            Json entry;
            entry["source_port"] = flow.sourcePort ? Json(*flow.sourcePort) : Json(nullptr);
            entry["outlier"] = flow.outlier;
            // outliers[t] is empty for a single flow or with --fresh, so it is indexed only when
            // filled.
            const bool tested = !report.outliers[t].empty();
            entry["outlier_by_loss"] = tested && report.outliers[t][f].byLoss;
            entry["outlier_by_round_trip"] = tested && report.outliers[t][f].byRoundTrip;
            entry["fresh"] = flow.fresh;
            const Json flowFigures = figuresJson(flow.tally, facts);
            // The flow's figures are merged key by key; errors_by_kind is then set from the flow's
            // own counts.
            for (const auto& [key, value] : flowFigures.items()) entry[key] = value;
            entry["errors_by_kind"] = errorsJson(flow.tally.errorsByKind, flow.tally.errors);
            flows.push_back(std::move(entry));
        }
        json["flows"] = std::move(flows);
    }
    if (report.fresh[t]) json["fresh_verdict"] = freshJson(*report.fresh[t], target.flows.front().sourcePort);
    return json;
}

// Indent -1 keeps the object on one line; invalid UTF-8 is replaced instead of throwing.
std::string dumped(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

void flagOutliers(FleetReport& report) {
    // Every target gets an entry, empty by default, so outliers[t] is indexable everywhere;
    // --fresh leaves them all empty.
    report.outliers.assign(report.run.targets.size(), {});
    if (report.settings.fresh) return;
    for (std::size_t t = 0; t < report.run.targets.size(); ++t) {
        std::vector<FlowResult>& flows = report.run.targets[t].flows;
        // A single flow has nothing to be compared with.
        if (flows.size() < 2) continue;
        std::vector<FlowFigures> figures;
        for (const FlowResult& flow : flows) figures.push_back(figuresOf(flow.tally));
        report.outliers[t] = findOutliers(figures);
        for (std::size_t f = 0; f < flows.size(); ++f) flows[f].outlier = report.outliers[t][f].flagged();
    }
}

PingTally addedUp(const std::vector<FlowResult>& flows) {
    PingTally sum;
    for (const FlowResult& flow : flows) {
        const PingTally& t = flow.tally;
        sum.nextSequence += t.nextSequence;
        sum.transmitted += t.transmitted;
        sum.received += t.received;
        sum.duplicates += t.duplicates;
        sum.reordered += t.reordered;
        sum.corrupted += t.corrupted;
        sum.late += t.late;
        sum.strays += t.strays;
        sum.corruptedNoProbe += t.corruptedNoProbe;
        sum.errors += t.errors;
        for (const ErrorKind kind : errorKinds) sum.errorsByKind[kind] += t.errorsByKind[kind];
        // The last flow that has a send error decides which error is kept.
        if (t.lastSendError) sum.lastSendError = t.lastSendError;
        sum.waiting += t.waiting;
        sum.unansweredWhenStopped += t.unansweredWhenStopped;
        sum.droppedByHost += t.droppedByHost;
        if (t.highestReplied && (!sum.highestReplied || *t.highestReplied > *sum.highestReplied))
            sum.highestReplied = t.highestReplied;
        // The kept pace is that of the flow that spent the longest sending.
        if (t.pace && (!sum.pace || t.pace->sendingNanos > sum.pace->sendingNanos)) sum.pace = t.pace;
        // Each bucket is replayed one sample at a time, so the percentiles see every flow's
        // samples.
        forEachRoundTrip(t.roundTrips, [&](std::int64_t value, std::uint64_t count) {
            for (std::uint64_t i = 0; i < count; ++i) addRoundTrip(sum.roundTrips, value);
        });
        for (const auto& [mark, count] : t.repliesByMark) sum.repliesByMark[mark] += count;
    }
    // Count, min, max, mean and deviation exactly from each flow's own, not from the buckets
    // replayed above; the flows' sets joined as Welford's update joins two.
    RoundTripStats& joined = sum.roundTrips;
    // Mean and squared deviations are rebuilt from zero; min and max are taken from the first
    // non-empty flow onward.
    joined.mean = 0;
    joined.squaredDeviations = 0;
    std::uint64_t counted = 0;
    for (const FlowResult& flow : flows) {
        const RoundTripStats& part = flow.tally.roundTrips;
        if (!part.samples) continue;
        if (!counted || part.min < joined.min) joined.min = part.min;
        if (!counted || part.max > joined.max) joined.max = part.max;
        const double n = static_cast<double>(counted), m = static_cast<double>(part.samples);
        const double delta = part.mean - joined.mean;
        // For example, flows of 2 samples with mean 10 and 2 with mean 20 give delta 10, a mean of
        // 15 and 10·10·2·2/4 = 100 added to the squared deviations.
        joined.mean += delta * m / (n + m);
        joined.squaredDeviations += part.squaredDeviations + delta * delta * n * m / (n + m);
        counted += part.samples;
    }
    // The target sends one probe per interval, taken by its flows in turn.
    if (sum.pace && !flows.empty()) sum.pace->interval /= static_cast<std::int64_t>(flows.size());
    // Consecutive round trips are those of one flow: the differences across flows are no jitter.
    sum.roundTrips.jitterSum = 0;
    std::uint64_t pairs = 0;
    for (const FlowResult& flow : flows) {
        sum.roundTrips.jitterSum += flow.tally.roundTrips.jitterSum;
        // Each flow contributes samples − 1 consecutive pairs.
        pairs += flow.tally.roundTrips.samples ? flow.tally.roundTrips.samples - 1 : 0;
    }
    // The sum is rescaled so that dividing by the joined samples − 1 gives the mean within-flow
    // jitter. Two flows of 3 samples give 4 pairs against 5, so the sum is multiplied by 5/4.
    if (pairs && sum.roundTrips.samples > 1)
        sum.roundTrips.jitterSum *= static_cast<double>(sum.roundTrips.samples - 1) / static_cast<double>(pairs);
    return sum;
}

// Unresolved targets count, so one resolved and one unresolved target already make several.
bool severalTargets(const FleetReport& report) { return report.run.targets.size() + report.unresolved.size() >= 2; }

std::string targetName(const RunTarget& target) {
    const std::string peer = endpointText(target.peer);
    const std::string typed = printableHost(target.typed);
    // The typed name is shown only when it differs from the address text.
    return typed == peer ? peer : typed + " (" + peer + ")";
}

std::string targetSummaryLine(const std::string& name, const PingTally& tally, const ErrorKindCounts& errors,
                              int lastSendError) {
    // Loss is a share of the settled probes, not of all those transmitted.
    std::string line = name + " : xmt/rcv/%loss = " + std::to_string(tally.transmitted) + "/" +
                       std::to_string(tally.received) + "/" +
                       percentText(tally.lost(), settledOf(tally));
    const RoundTripSummary s = summarize(tally);
    if (s.samples) line += ", min/avg/max = " + millisText(s.min) + "/" + millisText(s.avg) + "/" + millisText(s.max);
    const auto figure = [&line](std::string_view words, std::uint64_t count) {
        // Each count is added only when it is not zero.
        if (count) line += ", " + std::string(words) + " " + std::to_string(count);
    };
    figure("duplicates", tally.duplicates);
    figure("reordered", tally.reordered);
    figure("corrupted", tally.corrupted);
    figure("late", tally.late);
    figure("strays", tally.strays);
    figure("unanswered when stopped", tally.unansweredWhenStopped);
    if (tally.errors) line += ", " + errorsText(errors, tally.errors);
    // At most one closing note: "not sent" when nothing left at all, "no answer" when probes left
    // but none came back.
    if (tally.transmitted == 0 && lastSendError)
        line += ", not sent: " + errnoText(lastSendError);
    else if (tally.received == 0 && tally.transmitted)
        line += ", no answer";
    return line + "\n";
}

std::string fleetSummaryText(const FleetReport& report, bool withHistogram) {
    std::string text;
    if (!severalTargets(report)) {
        // No resolved target, and at most one unresolved one: nothing to print.
        if (report.run.targets.empty()) return text;
        const TargetResult& target = report.run.targets.front();
        const TargetFigures figures = figuresOfTarget(target);
        text += summaryText(printableHost(target.target.typed), *figures.tally, report.run.elapsedNanos, withHistogram);
        return text + flowLines(report, 0) + runWideLines(report);
    }
    // A blank line sets the per-target lines apart from what came before.
    text += "\n";
    for (std::size_t t = 0; t < report.run.targets.size(); ++t) {
        const TargetResult& target = report.run.targets[t];
        const TargetFigures figures = figuresOfTarget(target);
        text += targetSummaryLine(targetName(target.target), *figures.tally, figures.tally->errorsByKind,
                                  figures.tally->lastSendError);
        text += flowLines(report, t);
    }
    for (const FleetReport::Unresolved& unresolved : report.unresolved)
        text += printableHost(unresolved.typed) + " : not resolved: " + unresolved.reason + "\n";
    return text + runWideLines(report);
}

std::string fleetJson(const FleetReport& report) {
    if (!severalTargets(report)) {
        // No target at all: an empty object.
        if (report.run.targets.empty()) return dumped(Json::object());
        Json json = targetJson(report, 0);
        Json& settings = json["settings"];
        settings["flows"] = report.settings.flows;
        settings["fresh"] = report.settings.fresh;
        // A plain run's shape, with flows and fresh added; the rate is null for a single target.
        settings["rate_per_s"] = nullptr;
        // One target: the run's shared sockets counted for it alone.
        json["strays"] = report.run.strays;
        json["dropped_by_host"] = report.run.droppedByHost;
        return dumped(json);
    }
    Json json;
    json["version"] = report.version;
    json["start"] = utcTimeText(report.startReal);
    const RunFacts facts{{}, {}, 0, report.startReal, report.settings, report.version};
    // The settings come from an empty tally's summary, so they take the same shape as in a plain
    // run.
    Json settings = parsed(jsonSummary(PingTally{}, facts))["settings"];
    settings["flows"] = report.settings.flows;
    settings["fresh"] = report.settings.fresh;
    settings["rate_per_s"] = report.settings.rate;
    json["settings"] = std::move(settings);
    Json targets = Json::array();
    for (std::size_t t = 0; t < report.run.targets.size(); ++t) {
        Json entry = targetJson(report, t);
        // These are stated once at the top, so each target's entry drops them.
        for (const char* key : {"version", "start", "settings"}) entry.erase(key);
        targets.push_back(std::move(entry));
    }
    json["targets"] = std::move(targets);
    Json unresolved = Json::array();
    for (const FleetReport::Unresolved& u : report.unresolved) unresolved.push_back({{"target", u.typed}, {"reason", u.reason}});
    json["unresolved"] = std::move(unresolved);
    json["strays"] = report.run.strays;
    json["dropped_by_host"] = report.run.droppedByHost;
    return dumped(json);
}

std::string fleetPrometheus(const FleetReport& report) {
    RunMetrics metrics;
    for (std::size_t t = 0; t < report.run.targets.size(); ++t) {
        const TargetResult& target = report.run.targets[t];
        const bool withFlows = target.flows.size() > 1 || report.settings.fresh;
        for (std::size_t f = 0; f < target.flows.size(); ++f) {
            const FlowResult& flow = target.flows[f];
            FlowLabels labels{target.target.typed, ipText(target.target.peer), portOf(target.target.peer), std::nullopt, {}};
            // A fresh flow has no source-port label; it is told apart by `flow`.
            if (withFlows) labels.sourcePort = flow.fresh ? std::nullopt : flow.sourcePort;
            if (report.settings.fresh) labels.flow = flow.fresh ? "fresh" : "pinned";
            // Flows whose port is not known are told apart by their number.
            if (withFlows && !report.settings.fresh && !flow.sourcePort) labels.flow = std::to_string(f);
            FlowMetrics metric = flowMetrics(std::move(labels), flow.tally, flow.tally.errorsByKind);
            // The outlier sample is set only where the outlier test could have run.
            if (withFlows && !report.settings.fresh) metric.outlier = flow.outlier;
            metrics.flows.push_back(std::move(metric));
        }
    }
    // The shared sockets' counts are reported once for the whole run.
    metrics.runWide = RunWideCounts{report.run.droppedByHost, report.run.strays};
    return prometheusText(metrics);
}

bool everyTargetAnswered(const FleetReport& report) {
    const PingSettings& s = report.settings;
    for (const TargetResult& target : report.run.targets) {
        std::uint64_t received = 0;
        for (const FlowResult& flow : target.flows) received += flow.tally.received;
        // With a count and a deadline, as ping: the count must come back by the deadline.
        const bool countMissed = s.count && s.deadline.count() && received < static_cast<std::uint64_t>(s.count);
        if (!received || countMissed) return false;
    }
    return true;
}

}  // namespace ramblet
