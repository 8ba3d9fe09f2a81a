// SPDX-License-Identifier: MIT
#include "summaryjson.hpp"

#include <cmath>

#include "netaddr.hpp"
#include "pingreport.hpp"

namespace ramblet {

namespace {

using Json = nlohmann::ordered_json;

// An empty optional becomes JSON null; otherwise the value is converted.
template <class T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Milliseconds to the nanosecond, always as floating point so that a reader sees one type.
Json millisJson(double nanos) { return std::round(nanos) / 1e6; }

// Rates to nine significant digits, a whole rate as a whole number.
Json perSecondJson(const std::optional<double>& value) {
    // The rate is rounded by going through rateText's nine-digit text and reading it back. A whole
    // result below 2^53 is then emitted as an integer, so 100 is shown as 100 rather than 100.0.
    if (!value) return nullptr;
    const double shown = std::stod(rateText(*value, 9));
    return shown == std::floor(shown) && shown < 0x1p53 ? Json(static_cast<std::uint64_t>(shown)) : Json(shown);
}

Json settingsJson(const RunSummary& summary) {
    const ShownSettings& asked = summary.settings;
    // The settings hold int64 nanoseconds, so they go through millisJson as doubles.
    const auto millis = [](std::int64_t nanos) { return millisJson(static_cast<double>(nanos)); };
    Json settings;
    settings["count"] = orNull(asked.count);  // nothing: until stopped
    settings["interval_ms"] = millis(asked.interval);
    settings["wait_ms"] = millis(asked.wait);
    settings["deadline_ms"] = asked.deadline ? millis(*asked.deadline) : Json(nullptr);
    settings["size"] = asked.size;
    settings["family"] = orNull(asked.family);
    settings["ttl"] = orNull(asked.ttl);
    settings["tos"] = orNull(asked.tos);
    settings["source"] = orNull(asked.source);
    settings["source_port"] = orNull(asked.sourcePort);
    settings["preload"] = orNull(asked.preload);
    settings["flood"] = asked.flood;
    // A plain run's settings stop at "flood": "flows", "fresh" and "rate_per_s" are left out
    // entirely, not set to null.
    if (summary.shape == RunShape::plain) return settings;
    settings["flows"] = asked.flows;
    settings["fresh"] = asked.fresh;
    // A whole rate as a whole number, as it was typed.
    settings["rate_per_s"] = !asked.rate ? Json(nullptr)
                             : *asked.rate == std::floor(*asked.rate) && std::abs(*asked.rate) < 0x1p53
                                 ? Json(static_cast<std::int64_t>(*asked.rate))
                                 : Json(*asked.rate);
    return settings;
}

Json roundTripJson(const RoundTripSummary& s) {
    // With no samples every figure is null, so that a run with no round trips does not read as 0
    // ms.
    const auto figure = [&](double nanos) { return s.samples ? millisJson(nanos) : Json(nullptr); };
    Json rtt;
    rtt["min"] = figure(s.min);
    rtt["avg"] = figure(s.avg);
    rtt["p50"] = figure(s.p50);
    rtt["p90"] = figure(s.p90);
    rtt["p99"] = figure(s.p99);
    rtt["p99_9"] = figure(s.p99_9);
    rtt["max"] = figure(s.max);
    rtt["mdev"] = figure(s.mdev);
    return rtt;
}

Json rateJson(const RateSummary& rate) {
    Json json;
    json["asked_per_s"] = perSecondJson(rate.asked);
    json["sent_per_s"] = perSecondJson(rate.sent);
    // Sending time is rounded to the microsecond; for example, 1.23456789 s becomes 1.234568.
    json["sending_s"] = rate.sendingSeconds ? Json(std::round(*rate.sendingSeconds * 1e6) / 1e6) : Json(nullptr);
    return json;
}

// A tally's figures, into `json` after what it holds.
void addFigures(Json& json, const TallySummary& f) {
    // ordered_json keeps keys in insertion order, so the order of these lines is the order the
    // reader sees.
    json["transmitted"] = f.transmitted;
    json["received"] = f.received;
    json["lost"] = f.lost;
    json["loss_percent"] = orNull(f.lossPercent);
    json["duplicates"] = f.duplicates;
    json["reordered"] = f.reordered;
    json["corrupted"] = f.corrupted;
    json["late"] = f.late;
    json["strays"] = f.strays;
    json["errors"] = f.errors;
    json["corrupted_no_probe"] = f.corruptedNoProbe;
    json["unanswered_when_stopped"] = f.unansweredWhenStopped;
    json["dropped_by_host"] = f.droppedByHost;
    json["rtt_ms"] = roundTripJson(f.roundTrips);
    // Jitter needs at least two round trips, so with fewer it is null.
    json["jitter_ms"] = f.roundTrips.samples > 1 ? millisJson(f.roundTrips.jitter) : Json(nullptr);
    json["rate"] = rateJson(f.rate);
    // This starts as an explicit object so that a run with no marks shows {} rather than the null
    // a default Json would give.
    Json marks = Json::object();
    for (const auto& [mark, count] : f.replyMarks) marks[markText(mark)] = count;
    json["reply_marks"] = std::move(marks);
}

Json errorsJson(const ErrorKindCounts& errors) {
    // Every kind in errorKinds gets a key, zeros included, and an empty list still gives {}.
    Json json = Json::object();
    for (const ErrorKind kind : errorKinds) json[std::string(errorKindName(kind))] = errors[kind];
    return json;
}

Json freshJson(const FreshSummary& fresh) {
    Json json;
    constexpr const char* names[] = {"answering", "black_holed", "all_silent", "never_answered"};
    // This indexes the array by the enum's value, so `names` must list the outcomes in
    // FreshOutcome's order.
    json["outcome"] = names[static_cast<int>(fresh.outcome)];
    json["black_holed"] = fresh.outcome == FreshOutcome::blackHoled;
    json["pinned_port"] = orNull(fresh.pinnedPort);
    json["silent_since_seq"] = orNull(fresh.watch.silentSince);
    json["silent_probes"] = fresh.watch.silentProbes;
    json["fresh_answered"] = fresh.watch.freshAnswered;
    json["fresh_settled"] = fresh.watch.freshSettled;
    // An empty line is shown as null.
    json["line"] = fresh.line.empty() ? Json(nullptr) : Json(fresh.line);
    return json;
}

Json flowJson(const FlowSummary& flow) {
    Json json;
    json["source_port"] = orNull(flow.sourcePort);
    // When there is no finding, all three outlier fields are false.
    json["outlier"] = flow.outlier && flow.outlier->flagged();
    json["outlier_by_loss"] = flow.outlier && flow.outlier->byLoss;
    json["outlier_by_round_trip"] = flow.outlier && flow.outlier->byRoundTrip;
    json["fresh"] = flow.fresh;
    addFigures(json, flow.figures);
    json["errors_by_kind"] = errorsJson(flow.figures.errorsByKind);
    return json;
}

// The run's facts before a target's figures, for a run of one target.
void addRunFacts(Json& json, const RunSummary& summary, const RunTarget& target) {
    json["version"] = summary.version;
    json["target"] = target.typed;
    json["address"] = ipText(target.peer);
    json["port"] = portOf(target.peer);
    json["start"] = utcTimeText(summary.startReal);
    json["settings"] = settingsJson(summary);
}

// A target's figures and, in a run of many targets or flows, its errors by kind and its flows.
void addTarget(Json& json, const RunSummary& summary, const TargetSummary& target) {
    addFigures(json, target.figures);
    // A plain run adds nothing beyond the tally's figures.
    if (summary.shape == RunShape::plain) return;
    json["errors_by_kind"] = errorsJson(target.figures.errorsByKind);
    if (target.showsFlows) {
        Json flows = Json::array();
        for (const FlowSummary& flow : target.flows) flows.push_back(flowJson(flow));
        json["flows"] = std::move(flows);
    }
    if (target.fresh) json["fresh_verdict"] = freshJson(*target.fresh);
}

// A target's entry in the "targets" array of a run of several.
Json targetEntry(const RunSummary& summary, const TargetSummary& target) {
    // A target's entry carries no "version", "start" or "settings"; the run shows those once at
    // the top level.
    Json entry;
    entry["target"] = target.target.typed;
    entry["address"] = ipText(target.target.peer);
    entry["port"] = portOf(target.target.peer);
    addTarget(entry, summary, target);
    return entry;
}

// What follows the targets in a run of several.
void addRunTail(Json& json, const RunSummary& summary) {
    Json unresolved = Json::array();
    for (const UnresolvedTarget& u : summary.unresolved)
        unresolved.push_back({{"target", u.typed}, {"reason", u.reason}, {"failure", lookupFailureName(u.failure)}});
    json["unresolved"] = std::move(unresolved);
    json["strays"] = summary.strays;
    json["dropped_by_host"] = summary.droppedByHost;
}

// dump(-1) writes compact JSON. With ensure_ascii off, UTF-8 passes through as is, and the replace
// handler writes U+FFFD for invalid bytes instead of throwing.
std::string compactText(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Json summaryJson(const RunSummary& summary, const std::optional<MtuFinding>& mtu) {
    Json json;
    // Every shape but severalTargets makes one object that holds both the run and its first
    // target.
    if (summary.shape != RunShape::severalTargets) {
        // With no target there is nothing to describe, so the result is {}.
        if (summary.targets.empty()) return Json::object();
        const TargetSummary& target = summary.targets.front();
        addRunFacts(json, summary, target.target);
        addTarget(json, summary, target);
        // The run's own, in the target's place: with one target, the object is the run's.
        json["strays"] = summary.strays;
        json["dropped_by_host"] = summary.droppedByHost;
        if (mtu) {
            // A maxPayload that tests false is shown as null.
            json["max_payload"] = mtu->maxPayload ? Json(mtu->maxPayload) : Json(nullptr);
            json["limited_by"] = namesOf(mtu->limitedBy).json;
        }
        return json;
    }
    json["version"] = summary.version;
    json["start"] = utcTimeText(summary.startReal);
    json["settings"] = settingsJson(summary);
    Json targets = Json::array();
    for (const TargetSummary& target : summary.targets) targets.push_back(targetEntry(summary, target));
    json["targets"] = std::move(targets);
    addRunTail(json, summary);
    return json;
}

std::string jsonLine(const Json& json) { return compactText(json) + "\n"; }

void writeSummaryJson(const RunSummary& summary, const TextSink& out, const std::optional<MtuFinding>& mtu,
                      const Json& head) {
    if (summary.shape != RunShape::severalTargets) {
        // Head's members come first. A key that head shares with the summary keeps head's position
        // but takes the summary's value, because ordered_json overwrites an existing key in place.
        Json json = head.is_object() ? head : Json::object();
        const Json whole = summaryJson(summary, mtu);
        for (const auto& [key, value] : whole.items()) json[key] = value;
        out(jsonLine(json));
        return;
    }
    // The object summaryJson() makes, byte for byte, its targets written one at a time: what
    // comes before them, each target's object, and what comes after.
    Json front = head.is_object() ? head : Json::object();
    front["version"] = summary.version;
    front["start"] = utcTimeText(summary.startReal);
    front["settings"] = settingsJson(summary);
    // `front` always has members, so its text ends with a value and then '}'. Removing that brace
    // lets ,"targets":[ follow after a comma.
    std::string text = compactText(front);
    text.pop_back();  // its closing brace: the targets come before it
    out(text + ",\"targets\":[");
    bool first = true;
    for (const TargetSummary& target : summary.targets) {
        // A comma goes before every target except the first.
        out((first ? "" : ",") + compactText(targetEntry(summary, target)));
        first = false;
    }
    Json tail;
    // The tail always holds "unresolved", "strays" and "dropped_by_host", so its text starts with
    // { followed by a key. Changing that { to a comma continues the open object, and the "]"
    // before it closes the targets array. Example:
    // ],"unresolved":[],"strays":0,"dropped_by_host":0}.
    addRunTail(tail, summary);
    text = compactText(tail);
    text.front() = ',';  // its opening brace: it goes on from the targets
    out("]" + text + "\n");
}

std::string jsonSummary(const RunSummary& summary, const std::optional<MtuFinding>& mtu) {
    // This uses the same writer as the streamed form, so both produce the same text.
    return gathered([&](const TextSink& out) { writeSummaryJson(summary, out, mtu); });
}

}  // namespace ramblet
