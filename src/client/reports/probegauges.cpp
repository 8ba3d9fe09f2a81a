// SPDX-License-Identifier: MIT
#include "probegauges.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "errorkinds.hpp"
#include "pingreport.hpp"
#include "prometheustext.hpp"

namespace ramblet {

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

std::string countText(std::uint64_t count) { return std::to_string(count); }

// Nanoseconds as seconds, to the nanosecond as the JSON gives them; NaN where there is no figure.
std::string secondsText(std::optional<double> nanos) {
    return sampleValueText(nanos ? std::round(*nanos) / 1e9 : notANumber);
}

// A sample's labels, in the order written.
using Labels = std::vector<std::pair<std::string, std::string>>;

Labels with(Labels labels, std::string name, std::string value) {
    labels.emplace_back(std::move(name), std::move(value));
    return labels;
}

std::string labelsText(const Labels& labels) {
    if (labels.empty()) return {};
    std::string text = "{";
    for (const auto& [name, value] : labels) {
        if (text.size() > 1) text += ',';
        text += name + "=\"" + escapeLabelValue(value) + "\"";
    }
    return text + "}";
}

struct Family {
    std::string_view name;
    std::string_view help;
    std::vector<std::pair<Labels, std::string>> samples = {};

    void add(Labels labels, std::string value) { samples.emplace_back(std::move(labels), std::move(value)); }
};

// Each family with its HELP and TYPE and its samples together; a family without samples is left out.
std::string familiesText(const std::vector<Family>& families) {
    std::string out;
    for (const Family& family : families) {
        if (family.samples.empty()) continue;
        out += "# HELP " + std::string(family.name) + " " + std::string(family.help) + "\n";
        out += "# TYPE " + std::string(family.name) + " gauge\n";
        for (const auto& [labels, value] : family.samples)
            out += std::string(family.name) + labelsText(labels) + " " + value + "\n";
    }
    return out;
}

// One set of figures as its samples show it: a target's, or one of its flows.
struct Series {
    Labels labels;
    const TallySummary* figures = nullptr;
    std::optional<bool> outlier;
};

// A target's series: its figures alone, or with flows one per flow, told apart by `flow` (its
// index among the target's flows; "pinned" or "fresh" with --fresh) and, where the run fixed the
// source ports, `source_port`. Kernel-chosen ports are left out: they change from run to run,
// and every new port would be a new series.
std::vector<Series> seriesOf(const RunSummary& summary, const TargetSummary& target, const Labels& base) {
    if (!target.showsFlows) return {{base, &target.figures, std::nullopt}};
    std::vector<Series> series;
    const bool portsFixed = summary.settings.sourcePort.has_value();
    for (const FlowSummary& flow : target.flows) {
        Labels labels = with(base, "flow", summary.settings.fresh ? (flow.fresh ? "fresh" : "pinned") : std::to_string(flow.index));
        if (portsFixed && !flow.fresh && flow.sourcePort) labels = with(std::move(labels), "source_port", std::to_string(*flow.sourcePort));
        std::optional<bool> outlier;
        if (flow.outlier) outlier = flow.outlier->flagged();
        series.push_back({std::move(labels), &flow.figures, outlier});
    }
    return series;
}

// The families of each target's or flow's figures, in the order written.
struct FigureFamilies {
    Family sent{"probe_packets_sent", "Probes sent."};
    Family received{"probe_packets_received", "Probes answered within their wait."};
    Family loss{"probe_packet_loss_ratio",
                "Share of the probes whose wait ended that went unanswered, 0 to 1; NaN when no wait ended."};
    Family duplicates{"probe_replies_duplicated", "Replies to a probe already answered."};
    Family reordered{"probe_replies_reordered", "Answers that came after a later probe's answer."};
    Family corrupted{"probe_replies_corrupted", "Answers whose payload differed from their probe's, or was cut."};
    Family corruptedNoProbe{"probe_replies_corrupted_no_probe",
                            "Replies with this probe's marker whose damage leaves them answering no probe."};
    Family late{"probe_replies_late", "First replies to a probe that came after its wait ran out."};
    Family strays{"probe_stray_datagrams", "Datagrams from the target's address that answered no probe of this flow."};
    Family errors{"probe_errors", "Sends refused and errors the network reported, by kind."};
    Family rttMin{"probe_round_trip_min_seconds", "Shortest round trip; NaN without a reply."};
    Family rttAvg{"probe_round_trip_avg_seconds", "Mean round trip; NaN without a reply."};
    Family rttMax{"probe_round_trip_max_seconds", "Longest round trip; NaN without a reply."};
    Family rttMdev{"probe_round_trip_mdev_seconds", "Standard deviation of the round trips; NaN without a reply."};
    Family rttP50{"probe_round_trip_p50_seconds", "Median round trip; NaN without a reply."};
    Family rttP90{"probe_round_trip_p90_seconds", "90th percentile of the round trips; NaN without a reply."};
    Family rttP99{"probe_round_trip_p99_seconds", "99th percentile of the round trips; NaN without a reply."};
    Family jitter{"probe_round_trip_jitter_seconds",
                  "Mean difference of consecutive round trips; NaN with fewer than two replies."};
    Family marks{"probe_replies_by_mark", "Replies by the DSCP/ECN byte they arrived with."};
    Family outlier{"probe_flow_outlier", "1 when this flow's loss or round trip stands out from the target's other flows, else 0."};

    void add(const Series& s) {
        const TallySummary& f = *s.figures;
        sent.add(s.labels, countText(f.transmitted));
        received.add(s.labels, countText(f.received));
        loss.add(s.labels, sampleValueText(f.lossRatio.value_or(notANumber)));
        duplicates.add(s.labels, countText(f.duplicates));
        reordered.add(s.labels, countText(f.reordered));
        corrupted.add(s.labels, countText(f.corrupted));
        corruptedNoProbe.add(s.labels, countText(f.corruptedNoProbe));
        late.add(s.labels, countText(f.late));
        strays.add(s.labels, countText(f.strays));
        for (const ErrorKind kind : errorKinds)
            errors.add(with(s.labels, "kind", std::string(errorKindName(kind))), countText(f.errorsByKind[kind]));
        const RoundTripSummary& r = f.roundTrips;
        const auto figure = [&](double nanos) { return secondsText(r.samples ? std::optional(nanos) : std::nullopt); };
        rttMin.add(s.labels, figure(r.min));
        rttAvg.add(s.labels, figure(r.avg));
        rttMax.add(s.labels, figure(r.max));
        rttMdev.add(s.labels, figure(r.mdev));
        rttP50.add(s.labels, figure(r.p50));
        rttP90.add(s.labels, figure(r.p90));
        rttP99.add(s.labels, figure(r.p99));
        jitter.add(s.labels, secondsText(r.samples > 1 ? std::optional(r.jitter) : std::nullopt));
        for (const auto& [mark, count] : f.replyMarks) marks.add(with(s.labels, "mark", markText(mark)), countText(count));
        if (s.outlier) outlier.add(s.labels, *s.outlier ? "1" : "0");
    }

    std::vector<Family> families() && {
        return {std::move(sent),   std::move(received), std::move(loss),   std::move(duplicates), std::move(reordered),
                std::move(corrupted), std::move(corruptedNoProbe), std::move(late), std::move(strays), std::move(errors), std::move(rttMin),
                std::move(rttAvg), std::move(rttMax),   std::move(rttMdev), std::move(rttP50),    std::move(rttP90),
                std::move(rttP99), std::move(jitter),   std::move(marks),  std::move(outlier)};
    }
};

constexpr std::string_view successHelp =
    "1 when a reply came and the loss and round trip were within the probe's conditions, else 0.";
constexpr std::string_view unresolvedHelp = "1 for the reason the target's name gave no address, 0 for the others.";
constexpr std::string_view protocolHelp = "IP version of the address probed: 4 or 6; 0 when none was.";

int ipProtocolOf(const Endpoint& address) {
    if (address.family() == AF_INET) return 4;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
    return isIPv4Mapped(v6.sin6_addr) ? 4 : 6;
}

// Every reason, 1 for the one that held: the series stay the same whichever it was.
void addUnresolved(Family& family, const Labels& base, LookupFailure why) {
    for (const LookupFailure reason : lookupFailures)
        family.add(with(base, "reason", std::string(lookupFailureName(reason))), reason == why ? "1" : "0");
}

}  // namespace

std::uint32_t addressHash(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

std::string probeGaugesText(const RunSummary& summary, const ProbeFacts& facts) {
    FigureFamilies figures;
    bool success = !summary.targets.empty();
    for (const TargetSummary& target : summary.targets) {
        for (const Series& series : seriesOf(summary, target, {})) figures.add(series);
        success = success && target.success;
    }
    std::vector<Family> families = std::move(figures).families();
    families.push_back({"probe_success", successHelp, {{{}, success ? "1" : "0"}}});
    families.push_back({"probe_duration_seconds", "How long the probe took, the name's lookup included, in seconds.",
                        {{{}, sampleValueText(facts.durationSeconds)}}});
    families.push_back({"probe_dns_lookup_time_seconds", "How long looking up the target's name took, in seconds.",
                        {{{}, sampleValueText(facts.dnsLookupSeconds)}}});
    families.push_back({"probe_ip_protocol", protocolHelp,
                        {{{}, std::to_string(facts.address ? ipProtocolOf(*facts.address) : 0)}}});
    if (facts.address)
        families.push_back({"probe_ip_addr_hash", "FNV-1a 32-bit hash of the address probed, to see when it changes.",
                            {{{}, sampleValueText(static_cast<double>(addressHash(ipText(*facts.address))))}}});
    return familiesText(families);
}

std::string unresolvedProbeText(LookupFailure why, const ProbeFacts& facts) {
    Family unresolved{"probe_target_unresolved", unresolvedHelp};
    addUnresolved(unresolved, {}, why);
    return familiesText({
        {"probe_success", successHelp, {{{}, "0"}}},
        std::move(unresolved),
        {"probe_duration_seconds", "How long the probe took, the name's lookup included, in seconds.",
         {{{}, sampleValueText(facts.durationSeconds)}}},
        {"probe_dns_lookup_time_seconds", "How long looking up the target's name took, in seconds.",
         {{{}, sampleValueText(facts.dnsLookupSeconds)}}},
        {"probe_ip_protocol", protocolHelp, {{{}, "0"}}},
    });
}

std::string textfileGaugesText(const RunSummary& summary, double endTimeSeconds) {
    FigureFamilies figures;
    Family success{"probe_success", successHelp};
    Family unresolved{"probe_target_unresolved", unresolvedHelp};
    Family protocol{"probe_ip_protocol", protocolHelp};
    Family duration{"probe_duration_seconds", "How long the run probed, in seconds (its names' lookups not included)."};
    Family end{"probe_end_timestamp_seconds", "When the run ended, in seconds since the epoch."};
    const std::string endText = sampleValueText(endTimeSeconds);
    const std::string durationText = sampleValueText(static_cast<double>(summary.elapsedNanos) / 1e9);
    for (const TargetSummary& target : summary.targets) {
        const Labels base = {{"target", target.target.typed},
                             {"address", ipText(target.target.peer)},
                             {"port", std::to_string(portOf(target.target.peer))}};
        for (const Series& series : seriesOf(summary, target, base)) figures.add(series);
        success.add(base, target.success ? "1" : "0");
        protocol.add(base, std::to_string(ipProtocolOf(target.target.peer)));
        duration.add(base, durationText);
        end.add(base, endText);
    }
    for (const UnresolvedTarget& name : summary.unresolved) {
        const Labels base = {{"target", name.typed}, {"port", std::to_string(name.port)}};
        success.add(base, "0");
        addUnresolved(unresolved, base, name.failure);
        end.add(base, endText);
    }
    std::vector<Family> families = std::move(figures).families();
    for (Family* family : {&success, &unresolved, &protocol, &duration, &end}) families.push_back(std::move(*family));
    return familiesText(families);
}

}  // namespace ramblet
