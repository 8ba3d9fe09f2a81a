// SPDX-License-Identifier: MIT
#include "jsonlines.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "errnotext.hpp"
#include "netaddr.hpp"
#include "pingreport.hpp"
#include "summaryjson.hpp"

namespace ramblet {

namespace {

// Fields keep the order written: the event's name and time first, where a reader looks.
using Json = nlohmann::ordered_json;

// Builds the head every event line shares: "event" and "time_ns" always, "target" when there is
// text or a flow, then the flow's fields. Json is ordered, so whatever a caller adds afterwards
// lands after this head.
Json eventJson(const EventStamp& stamp, std::string_view event) {
    Json json;
    json["event"] = event;
    json["time_ns"] = stamp.timeNanos;
    // A flow with an empty target still writes "target", so every flow line carries the same keys.
    if (!stamp.target.empty() || stamp.flow) json["target"] = stamp.target;
    if (const EventFlow* flow = stamp.flow) {
        json["address"] = flow->address;
        json["port"] = flow->port;
        json["flow"] = flow->flow;
        // An unknown source port is written as null rather than left out, keeping the keys of flow
        // lines alike.
        json["source_port"] = flow->sourcePort ? Json(*flow->sourcePort) : Json(nullptr);
        json["fresh"] = flow->fresh;
    }
    return json;
}

// Compact; bytes from outside (the host as typed) that are not UTF-8 are replaced rather than thrown on.
std::string lineOf(const Json& json) { return jsonLine(json); }

// An answer counts as "answer" only when its match is exact; an answer whose payload differs from
// its probe's reads "corrupted". The closing return is reached only for a kind the switch does not
// list.
std::string_view verdictName(const CountedReply& reply) {
    switch (reply.verdict.kind) {
        case ReplyKind::answer: return reply.match.exact() ? "answer" : "corrupted";
        case ReplyKind::duplicate: return "duplicate";
        case ReplyKind::late: return "late";
        case ReplyKind::stray: return "stray";
        case ReplyKind::corruptedNoProbe: return "corrupted to no probe";
    }
    return "stray";
}

}  // namespace

std::string sentEventLine(const EventStamp& stamp, std::uint64_t sequence, std::int64_t bytes) {
    Json json = eventJson(stamp, "sent");
    json["seq"] = sequence;
    json["bytes"] = bytes;
    return lineOf(json);
}

// The refusal came from this host, so "offender" is always null; the keys stay the same as
// errorEventLine's "error" lines.
std::string refusedSendEventLine(const EventStamp& stamp, std::uint64_t sequence, int sendError) {
    Json json = eventJson(stamp, "error");
    json["seq"] = sequence;
    json["offender"] = nullptr;
    json["words"] = errnoText(sendError);
    return lineOf(json);
}

std::string replyEventLine(const EventStamp& stamp, const ReplyEvent& reply) {
    Json json = eventJson(stamp, "reply");
    // A reply with no counted part is reported with the verdict "stray".
    const CountedReply* counted = reply.counted ? &*reply.counted : nullptr;
    // A stray or a reply corrupted to no probe names no probe, so its "seq" is null.
    const bool namesProbe = counted && counted->verdict.kind != ReplyKind::corruptedNoProbe &&
                            counted->verdict.kind != ReplyKind::stray;
    json["verdict"] = counted ? verdictName(*counted) : "stray";
    json["seq"] = namesProbe ? Json(counted->match.sequence) : Json(nullptr);
    json["reordered"] = counted && counted->verdict.reordered;
    // Milliseconds to the nanosecond, always floating point so that a reader sees one type.
    json["rtt_ms"] = counted && counted->verdict.timed
                         ? Json(std::round(static_cast<double>(counted->verdict.roundTrip)) / 1e6)
                         : Json(nullptr);
    json["bytes"] = reply.bytes;
    // The mark is null when the counted reply carries none.
    json["mark"] = counted && counted->mark ? Json(markText(counted->mark->arrived)) : Json(nullptr);
    return lineOf(json);
}

std::string errorEventLine(const EventStamp& stamp, const ErrorEvent& error) {
    Json json = eventJson(stamp, "error");
    json["seq"] = error.sequence ? Json(*error.sequence) : Json(nullptr);
    json["offender"] = error.offender ? Json(ipText(*error.offender)) : Json(nullptr);
    json["words"] = errorWords(error.report);
    return lineOf(json);
}

std::string unansweredEventLine(const EventStamp& stamp, std::uint64_t sequence) {
    Json json = eventJson(stamp, "unanswered");
    json["seq"] = sequence;
    return lineOf(json);
}

void writeSummaryEventLine(const EventStamp& stamp, const RunSummary& summary, const TextSink& out) {
    // The event's head is passed as the object writeSummaryJson starts from, so "event" and
    // "time_ns" come first.
    writeSummaryJson(summary, out, std::nullopt, eventJson(stamp, "summary"));
}

std::string summaryEventLine(const EventStamp& stamp, const nlohmann::ordered_json& summary) {
    // Each summary key is assigned after the head; ordered_json overwrites a key already present
    // in place and appends the others in the summary's order.
    Json json = eventJson(stamp, "summary");
    // The summary's own "target" is the same text and keeps its place after "time_ns".
    for (const auto& [key, value] : summary.items()) json[key] = value;
    return lineOf(json);
}

}  // namespace ramblet
