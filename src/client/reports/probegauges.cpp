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

// NaN stands for a gauge with no figure.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

std::string countText(std::uint64_t count) { return std::to_string(count); }

// Nanoseconds as seconds, to the nanosecond as the JSON gives them; NaN where there is no figure.
std::string secondsText(std::optional<double> nanos) {
    // Rounds to a whole nanosecond before dividing: 42137.4 ns gives 42137 ns, then 4.2137e-05
    // seconds.
    return sampleValueText(nanos ? std::round(*nanos) / 1e9 : notANumber);
}

// A sample's labels, in the order written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// Takes the labels by value and returns the extended copy, so one base can be reused for each
// flow, kind or mark.
Labels with(Labels labels, std::string name, std::string value) {
    labels.emplace_back(std::move(name), std::move(value));
    return labels;
}

// No labels writes nothing; otherwise it writes {a="x",b="y"} with each value escaped. A comma
// goes before every label but the first, since only then does the text hold more than "{".
std::string labelsText(const Labels& labels) {
    if (labels.empty()) return {};
    std::string text = "{";
    for (const auto& [name, value] : labels) {
        if (text.size() > 1) text += ',';
        text += name + "=\"" + escapeLabelValue(value) + "\"";
    }
    return text + "}";
}

// A family held whole until written, for output that is gathered into one string.
struct Family {
    std::string_view name;
    std::string_view help;
    std::vector<std::pair<Labels, std::string>> samples = {};

    void add(Labels labels, std::string value) { samples.emplace_back(std::move(labels), std::move(value)); }
};

// Every family here is declared a gauge.
std::string familyHeader(std::string_view name, std::string_view help) {
    return "# HELP " + std::string(name) + " " + std::string(help) + "\n# TYPE " + std::string(name) + " gauge\n";
}

std::string sampleLine(std::string_view name, const Labels& labels, const std::string& value) {
    return std::string(name) + labelsText(labels) + " " + value + "\n";
}

// Each family with its HELP and TYPE and its samples together; a family without samples is left out.
void writeFamilies(const std::vector<Family>& families, const TextSink& out) {
    for (const Family& family : families) {
        // Skipping empty families means a run with no marks or outliers writes no header for them.
        if (family.samples.empty()) continue;
        out(familyHeader(family.name, family.help));
        for (const auto& [labels, value] : family.samples) out(sampleLine(family.name, labels, value));
    }
}

std::string familiesText(const std::vector<Family>& families) {
    // Collects what writeFamilies sends to the sink into one string through gathered.
    return gathered([&](const TextSink& out) { writeFamilies(families, out); });
}

// A family written as its samples come, a target at a time: its HELP and TYPE before the first
// sample, nothing at all without one.
struct FamilyWriter {
    std::string_view name;
    std::string_view help;
    const TextSink& out;
    // Set by the first sample, so the header is written once, and never for a family that gets no
    // sample. The writer holds a reference to out and must not outlive it.
    bool started = false;

    void add(const Labels& labels, const std::string& value) {
        if (!started) out(familyHeader(name, help));
        started = true;
        out(sampleLine(name, labels, value));
    }
};

// One set of figures as its samples show it: a target's, or one of its flows.
struct Series {
    Labels labels;
    const TallySummary* figures = nullptr;
    // Empty when no outlier judgement applies, and then probe_flow_outlier gets no sample.
    std::optional<bool> outlier;
};

// A target's series: its figures alone, or with flows one per flow, told apart by `flow` (its
// index among the target's flows; "pinned" or "fresh" with --fresh) and, where the run fixed the
// source ports, `source_port`. Kernel-chosen ports are left out: they change from run to run,
// and every new port would be a new series.
std::vector<Series> seriesOf(const RunSummary& summary, const TargetSummary& target, const Labels& base) {
    // A target that does not show flows is one series with the base labels and no outlier value.
    if (!target.showsFlows) return {{base, &target.figures, std::nullopt}};
    std::vector<Series> series;
    const bool portsFixed = summary.settings.sourcePort.has_value();
    for (const FlowSummary& flow : target.flows) {
        // With --fresh the flow label is "fresh" or "pinned"; otherwise it is the flow's index,
        // "0", "1" and so on.
        Labels labels = with(base, "flow", summary.settings.fresh ? (flow.fresh ? "fresh" : "pinned") : std::to_string(flow.index));
        // source_port is added only when the run fixed a source port and the flow is not the fresh
        // one.
        if (portsFixed && !flow.fresh && flow.sourcePort) labels = with(std::move(labels), "source_port", std::to_string(*flow.sourcePort));
        std::optional<bool> outlier;
        if (flow.outlier) outlier = flow.outlier->flagged();
        series.push_back({std::move(labels), &flow.figures, outlier});
    }
    return series;
}

// The families of each target's or flow's figures, in the order written.
struct FigureFamily {
    std::string_view name;
    std::string_view help;
};

// The order here is the order written and also the index figureSamples switches on, so moving an
// entry means moving its case with it.
constexpr FigureFamily figureFamilies[] = {
    {"probe_packets_sent", "Probes sent."},
    {"probe_packets_received", "Probes answered within their wait."},
    {"probe_packet_loss_ratio", "Share of the probes whose wait ended that went unanswered, 0 to 1; NaN when no wait ended."},
    {"probe_replies_duplicated", "Replies to a probe already answered."},
    {"probe_replies_reordered", "Answers that came after a later probe's answer."},
    {"probe_replies_corrupted", "Answers whose payload differed from their probe's, or was cut."},
    {"probe_replies_corrupted_no_probe", "Replies with this probe's marker whose damage leaves them answering no probe."},
    {"probe_replies_late", "First replies to a probe that came after its wait ran out."},
    {"probe_stray_datagrams", "Datagrams from the target's address that answered no probe of this flow."},
    {"probe_errors", "Sends refused and errors the network reported, by kind."},
    {"probe_round_trip_min_seconds", "Shortest round trip; NaN without a reply."},
    {"probe_round_trip_avg_seconds", "Mean round trip; NaN without a reply."},
    {"probe_round_trip_max_seconds", "Longest round trip; NaN without a reply."},
    {"probe_round_trip_mdev_seconds", "Standard deviation of the round trips; NaN without a reply."},
    {"probe_round_trip_p50_seconds", "Median round trip; NaN without a reply."},
    {"probe_round_trip_p90_seconds", "90th percentile of the round trips; NaN without a reply."},
    {"probe_round_trip_p99_seconds", "99th percentile of the round trips; NaN without a reply."},
    {"probe_round_trip_jitter_seconds", "Mean difference of consecutive round trips; NaN with fewer than two replies."},
    {"probe_replies_by_mark", "Replies by the DSCP/ECN byte they arrived with."},
    {"probe_flow_outlier", "1 when this flow's loss or round trip stands out from the target's other flows, else 0."},
};

// Calls add(labels, value) for each sample that family `which` (an index into figureFamilies)
// has of the series `s`.
template <class Add>
void figureSamples(std::size_t which, const Series& s, Add&& add) {
    const TallySummary& f = *s.figures;
    const RoundTripSummary& r = f.roundTrips;
    // A round trip figure is NaN when the series has no round trip samples.
    const auto figure = [&](double nanos) { return secondsText(r.samples ? std::optional(nanos) : std::nullopt); };
    switch (which) {
        case 0: return add(s.labels, countText(f.transmitted));
        case 1: return add(s.labels, countText(f.received));
        // The loss ratio is NaN when the summary has none.
        case 2: return add(s.labels, sampleValueText(f.lossRatio.value_or(notANumber)));
        case 3: return add(s.labels, countText(f.duplicates));
        case 4: return add(s.labels, countText(f.reordered));
        case 5: return add(s.labels, countText(f.corrupted));
        case 6: return add(s.labels, countText(f.corruptedNoProbe));
        case 7: return add(s.labels, countText(f.late));
        case 8: return add(s.labels, countText(f.strays));
        case 9:
            // One sample per error kind, zeros included, told apart by the "kind" label, so the
            // set of series stays the same from run to run.
            for (const ErrorKind kind : errorKinds)
                add(with(s.labels, "kind", std::string(errorKindName(kind))), countText(f.errorsByKind[kind]));
            return;
        case 10: return add(s.labels, figure(r.min));
        case 11: return add(s.labels, figure(r.avg));
        case 12: return add(s.labels, figure(r.max));
        case 13: return add(s.labels, figure(r.mdev));
        case 14: return add(s.labels, figure(r.p50));
        case 15: return add(s.labels, figure(r.p90));
        case 16: return add(s.labels, figure(r.p99));
        // Jitter needs two round trips, so one or none gives NaN.
        case 17: return add(s.labels, secondsText(r.samples > 1 ? std::optional(r.jitter) : std::nullopt));
        case 18:
            // One sample per mark seen; a series with no marked replies gives none.
            for (const auto& [mark, count] : f.replyMarks) add(with(s.labels, "mark", markText(mark)), countText(count));
            return;
        case 19:
            if (s.outlier) add(s.labels, *s.outlier ? "1" : "0");
            return;
        default: return;
    }
}

constexpr std::string_view successHelp =
    "1 when a reply came and the loss and round trip were within the probe's conditions, else 0.";
constexpr std::string_view unresolvedHelp = "1 for the reason the target's name gave no address, 0 for the others.";
constexpr std::string_view protocolHelp = "IP version of the address probed: 4 or 6; 0 when none was.";

int ipProtocolOf(const Endpoint& address) {
    if (address.family() == AF_INET) return 4;
    // Anything not AF_INET is read as sockaddr_in6, and an IPv4-mapped address counts as version
    // 4.
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
    return isIPv4Mapped(v6.sin6_addr) ? 4 : 6;
}

// Every reason, 1 for the one that held: the series stay the same whichever it was.
void addUnresolved(Family& family, const Labels& base, LookupFailure why) {
    // Writes a sample for every reason, with 1 on the one that held: a failure for "x" gives x=1
    // and every other reason 0.
    for (const LookupFailure reason : lookupFailures)
        family.add(with(base, "reason", std::string(lookupFailureName(reason))), reason == why ? "1" : "0");
}

}  // namespace

std::uint32_t addressHash(std::string_view text) {
    // FNV-1a: each byte is XORed in and then multiplied by the 32-bit FNV prime, wrapping in
    // unsigned arithmetic.
    std::uint32_t hash = 2166136261u;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

std::string probeGaugesText(const RunSummary& summary, const ProbeFacts& facts) {
    // A probe's one target, derived once for every family.
    std::vector<TargetSummary> targets(summary.targets.begin(), summary.targets.end());
    std::vector<Family> families;
    // No targets means no success; otherwise success is 1 only if every target succeeded.
    bool success = !targets.empty();
    for (const FigureFamily& kind : figureFamilies) {
        Family family{kind.name, kind.help};
        // The kind's position in figureFamilies, taken by pointer difference, picks its case in
        // figureSamples.
        const auto which = static_cast<std::size_t>(&kind - figureFamilies);
        for (const TargetSummary& target : targets)
            for (const Series& series : seriesOf(summary, target, {}))
                figureSamples(which, series, [&family](Labels labels, std::string value) { family.add(std::move(labels), std::move(value)); });
        families.push_back(std::move(family));
    }
    for (const TargetSummary& target : targets) success = success && target.success;
    // These families carry no labels: they describe the one probe as a whole.
    families.push_back({"probe_success", successHelp, {{{}, success ? "1" : "0"}}});
    families.push_back({"probe_duration_seconds", "How long the probe took, the name's lookup included, in seconds.",
                        {{{}, sampleValueText(facts.durationSeconds)}}});
    families.push_back({"probe_dns_lookup_time_seconds", "How long looking up the target's name took, in seconds.",
                        {{{}, sampleValueText(facts.dnsLookupSeconds)}}});
    families.push_back({"probe_ip_protocol", protocolHelp,
                        {{{}, std::to_string(facts.address ? ipProtocolOf(*facts.address) : 0)}}});
    // The hash is written only when an address was probed; it is taken over the address's text.
    if (facts.address)
        families.push_back({"probe_ip_addr_hash", "FNV-1a 32-bit hash of the address probed, to see when it changes.",
                            {{{}, sampleValueText(static_cast<double>(addressHash(ipText(*facts.address))))}}});
    return familiesText(families);
}

// A name that gave no address has no figures, so only success (0), the reason, the timings and
// protocol 0 are written.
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

void writeTextfileGauges(const RunSummary& summary, double endTimeSeconds, const TextSink& out) {
    // A family's samples go together, and each family holds every target's: each family is a
    // pass over the targets, each target's summary derived anew, so that none is held whole.
    const auto baseOf = [](const RunTarget& target) -> Labels {
        // Each resolved target is labelled with its typed text, the address probed and the port.
        return {{"target", target.typed}, {"address", ipText(target.peer)}, {"port", std::to_string(portOf(target.peer))}};
    };
    for (const FigureFamily& kind : figureFamilies) {
        FamilyWriter family{kind.name, kind.help, out};
        const auto which = static_cast<std::size_t>(&kind - figureFamilies);
        for (const TargetSummary& target : summary.targets)
            for (const Series& series : seriesOf(summary, target, baseOf(target.target)))
                figureSamples(which, series, [&family](const Labels& labels, const std::string& value) { family.add(labels, value); });
    }
    const std::string endText = sampleValueText(endTimeSeconds);
    // The duration is the run's elapsed time, the same for every target.
    const std::string durationText = sampleValueText(static_cast<double>(summary.elapsedNanos) / 1e9);
    {
        FamilyWriter success{"probe_success", successHelp, out};
        for (const TargetSummary& target : summary.targets) success.add(baseOf(target.target), target.success ? "1" : "0");
        for (const UnresolvedTarget& name : summary.unresolved)
            success.add({{"target", name.typed}, {"port", std::to_string(name.port)}}, "0");
    }
    {
        Family unresolved{"probe_target_unresolved", unresolvedHelp};
        for (const UnresolvedTarget& name : summary.unresolved)
            addUnresolved(unresolved, {{"target", name.typed}, {"port", std::to_string(name.port)}}, name.failure);
        // Unresolved reasons are gathered whole and written as one family, and writeFamilies
        // leaves them out when there are none.
        writeFamilies({unresolved}, out);
    }
    // These need no figures: the targets as the run had them.
    const std::vector<TargetResult> none;
    // With no result, the protocol, duration and end families get no target samples.
    const std::vector<TargetResult>& probed = summary.targets.result ? summary.targets.result->targets : none;
    {
        FamilyWriter protocol{"probe_ip_protocol", protocolHelp, out};
        for (const TargetResult& target : probed) protocol.add(baseOf(target.target), std::to_string(ipProtocolOf(target.target.peer)));
    }
    {
        FamilyWriter duration{"probe_duration_seconds", "How long the run probed, in seconds (its names' lookups not included).", out};
        for (const TargetResult& target : probed) duration.add(baseOf(target.target), durationText);
    }
    {
        FamilyWriter end{"probe_end_timestamp_seconds", "When the run ended, in seconds since the epoch.", out};
        for (const TargetResult& target : probed) end.add(baseOf(target.target), endText);
        // Unresolved names also get an end time, so every name in the run has one.
        for (const UnresolvedTarget& name : summary.unresolved)
            end.add({{"target", name.typed}, {"port", std::to_string(name.port)}}, endText);
    }
}

std::string textfileGaugesText(const RunSummary& summary, double endTimeSeconds) {
    return gathered([&](const TextSink& out) { writeTextfileGauges(summary, endTimeSeconds, out); });
}

}  // namespace ramblet
