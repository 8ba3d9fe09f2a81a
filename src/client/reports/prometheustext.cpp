// SPDX-License-Identifier: MIT
#include "prometheustext.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "errorkinds.hpp"
#include "summary.hpp"

namespace ramblet {

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it does not start one.
std::size_t validSequenceLength(std::string_view text) {
    // Every byte is read as unsigned so that the comparisons against 0x80 and above hold even
    // where char is signed. `within` checks the index against the size, so a sequence cut short at
    // the end of `text` yields 0 instead of reading past it.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto within = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i < text.size() && byte(i) >= low && byte(i) <= high;
    };
    // `text` must not be empty. escapeLabelValue calls this only while its remaining text is
    // non-empty.
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong two-byte forms. For example,
    // "\xC3\xA9" gives 2, while a lone "\xC3" at the end gives 0.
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
    // Continuation bytes used as a lead (0x80–0xBF), the overlong leads C0 and C1, and F5 to FF
    // all start no valid sequence.
    return 0;
}

// The prober's label set of one series, without its closing brace, so that a bucket's `le` or an
// error's `kind` can follow.
std::string openLabels(const FlowLabels& labels) {
    // Labels come in this order: target, address, port, then flow and source_port when present.
    // The port is a plain number, so it needs no escaping. The brace is left open; seriesSample
    // writes any extra label and then "} ".
    std::string text = "{target=\"" + escapeLabelValue(labels.target) + "\",address=\"" +
                       escapeLabelValue(labels.address) + "\",port=\"" + std::to_string(labels.port) + "\"";
    if (!labels.flow.empty()) text += ",flow=\"" + escapeLabelValue(labels.flow) + "\"";
    if (labels.sourcePort) text += ",source_port=\"" + std::to_string(*labels.sourcePort) + "\"";
    return text;
}

// HELP comes before TYPE, and each ends with its own newline. `help` is appended as given, without
// the label escaping.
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

// The pointer to member picks which CumulativeCounts field a family reads, so that the single
// `counters` lambda in proberCountersText can write every plain counter family.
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

// These are written after ramblet_ping_errors_total.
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
    // 24 characters hold the 20 digits of the largest uint64_t.
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, error == std::errc{} ? end : digits);
    out += '\n';
}

}  // namespace

// Each series' labels are built once here and reused by every family, because each family loops
// over all series in turn.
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
    // Each family is written whole, header and then every series, before the next family starts,
    // so that its samples stay together.
    for (const CumulativeFamily& family : cumulativeBeforeErrors) counters(family);
    constexpr std::string_view errors = "ramblet_ping_errors_total";
    familyHeader(out, errors, "counter", "Sends refused and errors the network reported, by kind.");
    std::vector<std::string> kindLabels;
    // The kind labels are built once. Every series gets one sample per kind, including kinds whose
    // count is zero.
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
        // perBucket holds the count of each bucket on its own, while `le` samples must be
        // cumulative. For example, per-bucket counts 3, 2 and 0 are written as 3, 5 and 5. The
        // +Inf bucket takes buckets.count, so round trips beyond the last bound are counted there.
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < roundTripBounds.size(); ++b) {
            cumulative += buckets.perBucket[b];
            seriesSample(out, "ramblet_ping_round_trip_seconds_bucket", labels[i], cumulative, boundLabels[b]);
        }
        seriesSample(out, "ramblet_ping_round_trip_seconds_bucket", labels[i], buckets.count, ",le=\"+Inf\"");
        out += "ramblet_ping_round_trip_seconds_sum";
        out += labels[i];
        // The sum is a double, so it goes through sampleValueText rather than seriesSample's
        // integer path.
        out += "} " + sampleValueText(buckets.sumSeconds) + "\n";
        seriesSample(out, "ramblet_ping_round_trip_seconds_count", labels[i], buckets.count);
    }

    familyHeader(out, "ramblet_ping_prober_targets", "gauge", "Addresses and ports the prober probes now.");
    // The prober's own figures have no labels: one sample each.
    out += "ramblet_ping_prober_targets " + std::to_string(figures.targets) + "\n";
    familyHeader(out, "ramblet_ping_prober_reloads_total", "counter",
                 "Times the targets were re-read (SIGHUP), by outcome: failed ones kept the targets before.");
    // Both outcomes are written on every scrape, even when they are zero.
    out += "ramblet_ping_prober_reloads_total{outcome=\"done\"} " + std::to_string(figures.reloadsDone) + "\n";
    out += "ramblet_ping_prober_reloads_total{outcome=\"failed\"} " + std::to_string(figures.reloadsFailed) + "\n";
    return out;
}

// The text is walked one UTF-8 sequence at a time. A byte that starts no valid sequence becomes
// U+FFFD, and only that one byte is skipped, so the walk picks up again at the next byte. For
// example, a, 0xFF, " becomes a, EF BF BD, \".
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
        // Only a one-byte sequence can be one of these ASCII characters, so longer sequences are
        // copied whole.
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

std::string sampleValueText(double value) {
    // NaN and the infinities are handled first, because to_chars would write "nan" or "inf", not
    // the format's words. Finite values get to_chars' shortest form that reads back as the same
    // double.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc{}) return "NaN";  // cannot happen: 32 characters hold any double
    return {buffer, end};
}

}  // namespace ramblet
