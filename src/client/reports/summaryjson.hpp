// SPDX-License-Identifier: MIT
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mtufinding.hpp"
#include "summary.hpp"
#include "textsink.hpp"

namespace ramblet {

// A run's summary as one JSON object, its fields in the order written, so that a person reads it
// top down. A figure with no data is null.
//
// A run of one target: the run's facts ("version", "target", "address", "port", "start",
// "settings"), the counts, "rtt_ms", "jitter_ms", "rate", "reply_marks" and, after a search,
// "max_payload" and "limited_by"; in a run of many targets or flows also "errors_by_kind",
// "flows" and "fresh_verdict". Several targets: "version", "start" and "settings" once, a
// "targets" array of such objects without them, and "unresolved". The top-level "strays" and
// "dropped_by_host" are the run's: every target's and those of no target.
nlohmann::ordered_json summaryJson(const RunSummary& summary, const std::optional<MtuFinding>& mtu = std::nullopt);

// The same on one line, ended by a newline. Bytes from outside (the host as typed) that are not
// UTF-8 come out as U+FFFD.
std::string jsonSummary(const RunSummary& summary, const std::optional<MtuFinding>& mtu = std::nullopt);

// The same line written to `out` a target at a time, never held whole; the members of `head` (a
// json-lines event's) come first.
void writeSummaryJson(const RunSummary& summary, const TextSink& out, const std::optional<MtuFinding>& mtu = std::nullopt,
                      const nlohmann::ordered_json& head = nlohmann::ordered_json::object());

// A JSON object on one line as every JSON output of the client writes it: compact, ended by a
// newline, bytes that are not UTF-8 replaced rather than thrown on.
std::string jsonLine(const nlohmann::ordered_json& json);

}  // namespace ramblet
