// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "probeevents.hpp"
#include "summary.hpp"
#include "textsink.hpp"

namespace ramblet {

// A run told as it happens, one JSON object per line: each names its "event", the wall-clock
// "time_ns" (nanoseconds since the epoch, an integer) when it was told and the "target" as typed.
// Lines are compact, end in a newline, and bytes that are not UTF-8 come out as U+FFFD.

// Which flow of a run of several targets or flows an event concerns: the address and port
// probed, the flow's number among the target's, its source port when known, and whether it is
// the fresh side of a --fresh run.
struct EventFlow {
    std::string_view address;
    std::uint16_t port = 0;
    std::size_t flow = 0;
    std::optional<std::uint16_t> sourcePort;
    bool fresh = false;
};

// What every line starts with: after "target", the flow's fields when there is one. A stamp with
// an empty target and no flow names none (the summary of a run of several targets).
struct EventStamp {
    std::string_view target;
    std::int64_t timeNanos = 0;
    const EventFlow* flow = nullptr;
};

// "sent": a probe left, with its sequence number and payload bytes.
std::string sentEventLine(const EventStamp& stamp, std::uint64_t sequence, std::int64_t bytes);

// "error" for a send the system refused: the probe's sequence number, no offender, and the
// system's words for `sendError`.
std::string refusedSendEventLine(const EventStamp& stamp, std::uint64_t sequence, int sendError);

// "reply": its verdict (answer, corrupted, duplicate, late, stray, "corrupted to no probe"), the
// probe it names (null for a stray or one to no probe), whether it came after a later probe's
// answer, the round trip in milliseconds (null when unknown), its bytes and the DSCP/ECN byte it
// arrived with ("0xb8"; null when the kernel did not tell).
std::string replyEventLine(const EventStamp& stamp, const ReplyEvent& reply);

// "error": what the network (or a firewall on this host) said about a probe: its sequence number
// when known, the address of the host that said it, and its words as the text lines have them.
std::string errorEventLine(const EventStamp& stamp, const ErrorEvent& error);

// "unanswered": a probe's wait ran out with no reply.
std::string unansweredEventLine(const EventStamp& stamp, std::uint64_t sequence);

// "summary": the run's JSON summary (one object, as summaryJson makes it) with the event's
// fields in front.
std::string summaryEventLine(const EventStamp& stamp, const nlohmann::ordered_json& summary);

// The same line for a run's summary, written to `out` a target at a time.
void writeSummaryEventLine(const EventStamp& stamp, const RunSummary& summary, const TextSink& out);

}  // namespace ramblet
