// SPDX-License-Identifier: MIT
#include "prometheustext.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "netaddr.hpp"

namespace ramblet {

namespace {

// Shortest text that reads back as the same double; Prometheus's own words for the infinities
// and NaN.
std::string numberText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc{}) return "NaN";  // cannot happen: 32 characters hold any double
    return {buffer, end};
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it does not start one.
std::size_t validSequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto within = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i < text.size() && byte(i) >= low && byte(i) <= high;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return within(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // No overlong forms (E0 below A0) and no surrogates (ED above 9F).
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return within(1, low, high) && within(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // No overlong forms (F0 below 90) and nothing past U+10FFFF (F4 above 8F).
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return within(1, low, high) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

std::string labelsText(const FlowLabels& labels, std::string_view extraName = {}, std::string_view extraValue = {}) {
    std::string text = "{target=\"" + escapeLabelValue(labels.target) + "\",address=\"" +
                       escapeLabelValue(labels.address) + "\",port=\"" + std::to_string(labels.port) + "\"";
    if (!labels.flow.empty()) text += ",flow=\"" + escapeLabelValue(labels.flow) + "\"";
    if (labels.sourcePort) text += ",source_port=\"" + std::to_string(*labels.sourcePort) + "\"";
    if (!extraName.empty()) {
        text += ",";
        text += extraName;
        text += "=\"" + escapeLabelValue(extraValue) + "\"";
    }
    return text + "}";
}

void familyHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, std::string_view name, const std::string& labels, const std::string& value) {
    out += name;
    out += labels;
    out += ' ';
    out += value;
    out += '\n';
}

struct CounterFamily {
    std::string_view name;
    std::string_view help;
    std::uint64_t FlowMetrics::*count;
};

// In the order they are written; the errors by kind go after late replies.
constexpr CounterFamily countersBeforeErrors[] = {
    {"ramblet_ping_probes_sent_total", "Probes that left for the target.", &FlowMetrics::sent},
    {"ramblet_ping_replies_total", "Probes answered within their wait.", &FlowMetrics::replies},
    {"ramblet_ping_probes_lost_total", "Probes whose wait ran out with no answer.", &FlowMetrics::lost},
    {"ramblet_ping_duplicate_replies_total", "Replies to a probe already answered.", &FlowMetrics::duplicates},
    {"ramblet_ping_reordered_replies_total", "Answers that came after a later probe's answer.",
     &FlowMetrics::reordered},
    {"ramblet_ping_corrupted_replies_total", "Answers whose payload differed from their probe's.",
     &FlowMetrics::corrupted},
    {"ramblet_ping_corrupted_replies_to_no_probe_total",
     "Replies with this run's marker whose damage leaves them answering no probe.", &FlowMetrics::corruptedNoProbe},
    {"ramblet_ping_late_replies_total", "First replies to a probe that came after its wait ran out.",
     &FlowMetrics::late},
};

constexpr CounterFamily countersAfterErrors[] = {
    {"ramblet_ping_probes_unanswered_when_stopped_total", "Probes still within their wait when the run stopped.",
     &FlowMetrics::unansweredWhenStopped},
};

constexpr CounterFamily droppedFamily = {"ramblet_ping_replies_dropped_by_host_total",
                                         "Datagrams this host's own socket dropped for want of room.",
                                         &FlowMetrics::droppedByHost};
constexpr CounterFamily straysFamily = {"ramblet_ping_stray_datagrams_total",
                                        "Datagrams that answered no probe of this run.", &FlowMetrics::strays};
// With a sample of the run's own besides, which the help says, so that nobody counts it twice.
constexpr std::string_view straysWithRunsHelp =
    "Datagrams that were no probe of their socket's target and flow: labelled, those from a target's "
    "address on its flow's socket; unlabelled, those from no target's address. Their sum is the run's.";

void counterFamily(std::string& out, const CounterFamily& family, const std::vector<FlowMetrics>& flows) {
    familyHeader(out, family.name, "counter", family.help);
    for (const FlowMetrics& flow : flows)
        sample(out, family.name, labelsText(flow.labels), std::to_string(flow.*family.count));
}

void errorFamily(std::string& out, const std::vector<FlowMetrics>& flows) {
    constexpr std::string_view name = "ramblet_ping_errors_total";
    familyHeader(out, name, "counter", "Sends refused and errors the network reported, by kind.");
    for (const FlowMetrics& flow : flows)
        for (const ErrorCount& error : flow.errors)
            sample(out, name, labelsText(flow.labels, "kind", error.kind), std::to_string(error.count));
}

void roundTripFamily(std::string& out, const std::vector<FlowMetrics>& flows) {
    constexpr std::string_view name = "ramblet_ping_round_trip_seconds";
    familyHeader(out, name, "histogram", "Round trips of the probes answered within their wait.");
    for (const FlowMetrics& flow : flows) {
        const RoundTripBuckets& buckets = flow.roundTrips;
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < roundTripBounds.size(); ++i) {
            cumulative += buckets.perBucket[i];
            sample(out, "ramblet_ping_round_trip_seconds_bucket",
                   labelsText(flow.labels, "le", roundTripBounds[i].text), std::to_string(cumulative));
        }
        sample(out, "ramblet_ping_round_trip_seconds_bucket", labelsText(flow.labels, "le", "+Inf"),
               std::to_string(buckets.count));
        sample(out, "ramblet_ping_round_trip_seconds_sum", labelsText(flow.labels), numberText(buckets.sumSeconds));
        sample(out, "ramblet_ping_round_trip_seconds_count", labelsText(flow.labels), std::to_string(buckets.count));
    }
}

// The prober's label set of one series, without its closing brace, so that a bucket's `le`
// can follow.
std::string openLabels(const FlowLabels& labels) {
    std::string text = labelsText(labels);
    text.pop_back();
    return text;
}

struct CumulativeFamily {
    std::string_view name;
    std::string_view help;
    std::uint64_t CumulativeCounts::*count;
};

// In the order they are written; the errors by kind go after late replies.
constexpr CumulativeFamily cumulativeBeforeErrors[] = {
    {"ramblet_ping_probes_sent_total", "Probes that left for the target.", &CumulativeCounts::sent},
    {"ramblet_ping_replies_total", "Probes answered within their wait.", &CumulativeCounts::replies},
    {"ramblet_ping_probes_lost_total", "Probes whose wait ran out with no answer.", &CumulativeCounts::lost},
    {"ramblet_ping_duplicate_replies_total", "Replies to a probe already answered.", &CumulativeCounts::duplicates},
    {"ramblet_ping_reordered_replies_total", "Answers that came after a later probe's answer.",
     &CumulativeCounts::reordered},
    {"ramblet_ping_corrupted_replies_total", "Answers whose payload differed from their probe's.",
     &CumulativeCounts::corrupted},
    {"ramblet_ping_corrupted_replies_to_no_probe_total",
     "Replies with this prober's marker whose damage leaves them answering no probe.",
     &CumulativeCounts::corruptedNoProbe},
    {"ramblet_ping_late_replies_total", "First replies to a probe that came after it was counted lost.",
     &CumulativeCounts::late},
};

constexpr CumulativeFamily cumulativeAfterErrors[] = {
    {"ramblet_ping_probes_unanswered_when_stopped_total",
     "Probes still within their wait when probing restarted with the targets re-read.",
     &CumulativeCounts::unansweredWhenStopped},
    {"ramblet_ping_stray_datagrams_total", "Datagrams from the target's address that answered no probe.",
     &CumulativeCounts::strays},
};

// NAME{LABELS[,EXTRA]} VALUE: written in place, as a scrape of many series writes tens of
// thousands of them.
void seriesSample(std::string& out, std::string_view name, const std::string& labels, std::uint64_t value,
                  std::string_view extra = {}) {
    out += name;
    out += labels;
    out += extra;
    out += "} ";
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, error == std::errc{} ? end : digits);
    out += '\n';
}

}  // namespace

std::string proberCountersText(const ProberFigures& figures) {
    std::vector<std::string> labels;
    labels.reserve(figures.series.size());
    for (const CounterSeries& series : figures.series) labels.push_back(openLabels(series.labels));
    std::string out;
    // About 40 lines a series, each its labels and some 60 bytes more.
    out.reserve(4096 + figures.series.size() * 40 * (labels.empty() ? 0 : labels.front().size() + 60));
    const auto counters = [&](const CumulativeFamily& family) {
        familyHeader(out, family.name, "counter", family.help);
        for (std::size_t i = 0; i < figures.series.size(); ++i)
            seriesSample(out, family.name, labels[i], figures.series[i].counts.*family.count);
    };
    for (const CumulativeFamily& family : cumulativeBeforeErrors) counters(family);
    constexpr std::string_view errors = "ramblet_ping_errors_total";
    familyHeader(out, errors, "counter", "Sends refused and errors the network reported, by kind.");
    std::vector<std::string> kindLabels;
    for (const ErrorKind kind : errorKinds) kindLabels.push_back(",kind=\"" + std::string(errorKindName(kind)) + "\"");
    for (std::size_t i = 0; i < figures.series.size(); ++i)
        for (std::size_t k = 0; k < errorKinds.size(); ++k)
            seriesSample(out, errors, labels[i], figures.series[i].counts.errorsByKind[errorKinds[k]], kindLabels[k]);
    for (const CumulativeFamily& family : cumulativeAfterErrors) counters(family);

    familyHeader(out, "ramblet_ping_round_trip_seconds", "histogram",
                 "Round trips of the probes answered within their wait.");
    std::vector<std::string> boundLabels;
    for (const RoundTripBound& bound : roundTripBounds) boundLabels.push_back(",le=\"" + std::string(bound.text) + "\"");
    for (std::size_t i = 0; i < figures.series.size(); ++i) {
        const RoundTripBuckets& buckets = figures.series[i].counts.roundTrips;
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < roundTripBounds.size(); ++b) {
            cumulative += buckets.perBucket[b];
            seriesSample(out, "ramblet_ping_round_trip_seconds_bucket", labels[i], cumulative, boundLabels[b]);
        }
        seriesSample(out, "ramblet_ping_round_trip_seconds_bucket", labels[i], buckets.count, ",le=\"+Inf\"");
        out += "ramblet_ping_round_trip_seconds_sum";
        out += labels[i];
        out += "} " + numberText(buckets.sumSeconds) + "\n";
        seriesSample(out, "ramblet_ping_round_trip_seconds_count", labels[i], buckets.count);
    }

    familyHeader(out, "ramblet_ping_prober_targets", "gauge", "Addresses and ports the prober probes now.");
    out += "ramblet_ping_prober_targets " + std::to_string(figures.targets) + "\n";
    familyHeader(out, "ramblet_ping_prober_reloads_total", "counter",
                 "Times the targets were re-read (SIGHUP), by outcome: failed ones kept the targets before.");
    out += "ramblet_ping_prober_reloads_total{outcome=\"done\"} " + std::to_string(figures.reloadsDone) + "\n";
    out += "ramblet_ping_prober_reloads_total{outcome=\"failed\"} " + std::to_string(figures.reloadsFailed) + "\n";
    return out;
}

FlowMetrics flowMetrics(FlowLabels labels, const TallySummary& f) {
    FlowMetrics flow;
    flow.labels = std::move(labels);
    flow.sent = f.transmitted;
    flow.replies = f.received;
    flow.lost = f.lost;
    flow.duplicates = f.duplicates;
    flow.reordered = f.reordered;
    flow.corrupted = f.corrupted;
    flow.corruptedNoProbe = f.corruptedNoProbe;
    flow.late = f.late;
    for (const ErrorKind kind : errorKinds) flow.errors.push_back({std::string(errorKindName(kind)), f.errorsByKind[kind]});
    flow.unansweredWhenStopped = f.unansweredWhenStopped;
    flow.droppedByHost = f.droppedByHost;
    flow.strays = f.strays;
    flow.roundTrips = f.buckets;
    return flow;
}

std::string escapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    while (!value.empty()) {
        const std::size_t length = validSequenceLength(value);
        if (length == 0) {
            escaped += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
            value.remove_prefix(1);
            continue;
        }
        if (length == 1 && value[0] == '\\')
            escaped += "\\\\";
        else if (length == 1 && value[0] == '"')
            escaped += "\\\"";
        else if (length == 1 && value[0] == '\n')
            escaped += "\\n";
        else
            escaped += value.substr(0, length);
        value.remove_prefix(length);
    }
    return escaped;
}

std::string prometheusText(const RunMetrics& run) {
    std::string out;
    if (!run.flows.empty()) {
        for (const CounterFamily& family : countersBeforeErrors) counterFamily(out, family, run.flows);
        errorFamily(out, run.flows);
        for (const CounterFamily& family : countersAfterErrors) counterFamily(out, family, run.flows);
        if (run.runWide.droppedByHost) {
            familyHeader(out, droppedFamily.name, "counter", droppedFamily.help);
            sample(out, droppedFamily.name, "", std::to_string(*run.runWide.droppedByHost));
        } else {
            counterFamily(out, droppedFamily, run.flows);
        }
        CounterFamily strays = straysFamily;
        if (run.runWide.straysFromNoTarget) strays.help = straysWithRunsHelp;
        counterFamily(out, strays, run.flows);
        if (run.runWide.straysFromNoTarget) sample(out, strays.name, "", std::to_string(*run.runWide.straysFromNoTarget));
        roundTripFamily(out, run.flows);
        familyHeader(out, "ramblet_ping_success", "gauge",
                     "1 when the target answered a probe from this flow, else 0.");
        for (const FlowMetrics& flow : run.flows)
            sample(out, "ramblet_ping_success", labelsText(flow.labels), flow.replies > 0 ? "1" : "0");
        bool withOutliers = false;
        for (const FlowMetrics& flow : run.flows) withOutliers = withOutliers || flow.outlier.has_value();
        if (withOutliers) {
            familyHeader(out, "ramblet_ping_flow_outlier", "gauge",
                         "1 when this flow's loss or round trip stands out from the target's other flows, else 0.");
            for (const FlowMetrics& flow : run.flows)
                if (flow.outlier) sample(out, "ramblet_ping_flow_outlier", labelsText(flow.labels), *flow.outlier ? "1" : "0");
        }
    }
    if (run.probe) {
        bool answered = false;
        for (const FlowMetrics& flow : run.flows) answered = answered || flow.replies > 0;
        familyHeader(out, "probe_success", "gauge", "1 when any probe was answered, else 0.");
        sample(out, "probe_success", "", answered ? "1" : "0");
        familyHeader(out, "probe_duration_seconds", "gauge", "How long the probe took, in seconds.");
        sample(out, "probe_duration_seconds", "", numberText(run.probe->seconds));
    }
    return out;
}

std::string prometheusText(const RunSummary& summary, const std::optional<ProbeDuration>& probe) {
    RunMetrics run;
    run.probe = probe;
    const bool freshRun = summary.settings.fresh;
    for (const TargetSummary& target : summary.targets) {
        for (const FlowSummary& flow : target.flows) {
            FlowLabels labels{target.target.typed, ipText(target.target.peer), portOf(target.target.peer), std::nullopt};
            if (target.showsFlows && !flow.fresh) labels.sourcePort = flow.sourcePort;
            if (freshRun) labels.flow = flow.fresh ? "fresh" : "pinned";
            // Flows whose port is not known are told apart by their number.
            if (target.showsFlows && !freshRun && !flow.sourcePort) labels.flow = std::to_string(flow.index);
            FlowMetrics metrics = flowMetrics(std::move(labels), flow.figures);
            // A plain run's flows (the probe endpoint's) are not compared with each other.
            if (summary.shape != RunShape::plain && flow.outlier) metrics.outlier = flow.outlier->flagged();
            run.flows.push_back(std::move(metrics));
        }
    }
    if (summary.shape != RunShape::plain) run.runWide.droppedByHost = summary.droppedBySharedSockets;
    if (summary.sharedSockets) run.runWide.straysFromNoTarget = summary.straysFromNoTarget;
    return prometheusText(run);
}

}  // namespace ramblet
