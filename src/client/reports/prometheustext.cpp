// SPDX-License-Identifier: MIT
#include "prometheustext.hpp"

#include <charconv>
#include <cmath>
#include <utility>

namespace ramblet {

namespace {

constexpr double nanosPerSecond = 1e9;

// The fixed bucket a round trip falls in: the first bound at or above it, else +Inf.
std::size_t fixedBucket(std::int64_t nanos) {
    std::size_t i = 0;
    while (i < roundTripBounds.size() && nanos > roundTripBounds[i].nanos) ++i;
    return i;
}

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
    std::uint64_t RunWideCounts::*runWide = nullptr;  // where a run over many counts it once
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
    {"ramblet_ping_replies_dropped_by_host_total", "Datagrams this host's own socket dropped for want of room.",
     &FlowMetrics::droppedByHost, &RunWideCounts::droppedByHost},
    {"ramblet_ping_stray_datagrams_total", "Datagrams that answered no probe of this run.", &FlowMetrics::strays,
     &RunWideCounts::strays},
};

void counterFamily(std::string& out, const CounterFamily& family, const std::vector<FlowMetrics>& flows,
                   const std::optional<RunWideCounts>& runWide = std::nullopt) {
    familyHeader(out, family.name, "counter", family.help);
    if (runWide && family.runWide) {
        sample(out, family.name, "", std::to_string((*runWide).*family.runWide));
        return;
    }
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

}  // namespace

RoundTripBuckets roundTripBuckets(const RoundTripStats& stats) {
    RoundTripBuckets buckets;
    // Summed from the values themselves, so that a run's exact round trips give their exact sum.
    double sumNanos = 0;
    forEachRoundTrip(stats, [&](std::int64_t nanos, std::uint64_t count) {
        buckets.perBucket[fixedBucket(nanos)] += count;
        sumNanos += static_cast<double>(nanos) * static_cast<double>(count);
    });
    buckets.count = stats.samples;
    buckets.sumSeconds = sumNanos / nanosPerSecond;
    return buckets;
}

RoundTripBuckets roundTripBuckets(const LogLinearHistogram& histogram) {
    RoundTripBuckets buckets;
    for (std::size_t b = 0; b < LogLinearHistogram::bucketCount; ++b) {
        if (histogram.buckets[b] == 0) continue;
        const std::int64_t low = logLinearBucketLow(b);
        buckets.perBucket[fixedBucket(low + (logLinearBucketHigh(b) - low) / 2)] += histogram.buckets[b];
    }
    // Clamped values are past the top bucket, far beyond the last bound.
    buckets.perBucket.back() += histogram.clamped;
    buckets.count = histogram.count;
    buckets.sumSeconds = static_cast<double>(histogram.sum) / nanosPerSecond;
    return buckets;
}

FlowMetrics flowMetrics(FlowLabels labels, const PingTally& tally) {
    FlowMetrics flow;
    flow.labels = std::move(labels);
    flow.sent = tally.transmitted;
    flow.replies = tally.received;
    flow.lost = tally.lost();
    flow.duplicates = tally.duplicates;
    flow.reordered = tally.reordered;
    flow.corrupted = tally.corrupted;
    flow.corruptedNoProbe = tally.corruptedNoProbe;
    flow.late = tally.late;
    // The tally counts errors of every kind together; once it tells them apart, one entry each.
    flow.errors = {{"other", tally.errors}};
    flow.unansweredWhenStopped = tally.unansweredWhenStopped;
    flow.droppedByHost = tally.droppedByHost;
    flow.strays = tally.strays;
    flow.roundTrips = roundTripBuckets(tally.roundTrips);
    return flow;
}

FlowMetrics flowMetrics(FlowLabels labels, const PingTally& tally, const ErrorKindCounts& errors) {
    FlowMetrics flow = flowMetrics(std::move(labels), tally);
    flow.errors.clear();
    const std::uint64_t told = errors.total();
    for (const ErrorKind kind : errorKinds) {
        std::uint64_t count = errors[kind];
        if (kind == ErrorKind::other && tally.errors > told) count += tally.errors - told;
        flow.errors.push_back({std::string(errorKindName(kind)), count});
    }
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
        for (const CounterFamily& family : countersAfterErrors) counterFamily(out, family, run.flows, run.runWide);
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

}  // namespace ramblet
