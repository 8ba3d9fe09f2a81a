// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cumulativecounts.hpp"
#include "errorkinds.hpp"
#include "summary.hpp"

namespace ramblet {

// A run's result in the Prometheus text exposition format, version 0.0.4: one family after the
// other, each with its HELP and TYPE, and all its samples together, one per target and flow.
// Counters end in _total; names start with ramblet_ping_, except probe_success and
// probe_duration_seconds, which a probe endpoint gives as the blackbox exporter does. Round trips
// go into a histogram in seconds with the fixed bounds below, so that runs and targets can be
// added up. Label values are escaped (backslash, double quote, newline), and a byte that is no
// part of valid UTF-8 becomes U+FFFD, which the format requires.

// Who was probed, as each sample's labels name it.
struct FlowLabels {
    std::string target;   // as the user typed it, port included when typed
    std::string address;  // the address probed, numeric
    std::uint16_t port = 0;
    std::optional<std::uint16_t> sourcePort;  // the flow's source port, in a run with flows
    // "pinned" or "fresh" in a run that compares a pinned flow with fresh ports; empty otherwise.
    std::string flow = {};
};

// How many errors of one kind.
struct ErrorCount {
    std::string kind;
    std::uint64_t count = 0;
};

// What one target and flow came to.
struct FlowMetrics {
    FlowLabels labels;
    std::uint64_t sent = 0;
    std::uint64_t replies = 0;
    std::uint64_t lost = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t reordered = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t corruptedNoProbe = 0;
    std::uint64_t late = 0;
    std::vector<ErrorCount> errors;  // by kind, each kind once
    std::uint64_t unansweredWhenStopped = 0;
    std::uint64_t droppedByHost = 0;
    std::uint64_t strays = 0;
    RoundTripBuckets roundTrips;
    std::optional<bool> outlier;  // in a run with flows: whether the outlier test flagged this one
};

// A tally's figures under `labels`, with every kind of error, each once.
FlowMetrics flowMetrics(FlowLabels labels, const TallySummary& figures);

// A probe endpoint's own figures about one probe.
struct ProbeDuration {
    double seconds = 0;
};

// What a run over sockets shared by many targets counts for none of them in particular: each a
// sample without labels.
struct RunWideCounts {
    // The shared sockets' drops, in place of a sample per target and flow (a flow's own are none).
    std::optional<std::uint64_t> droppedByHost;
    // Datagrams from no target's address, besides the strays of each target and flow: the run's
    // figure is the family's sum.
    std::optional<std::uint64_t> straysFromNoTarget;
};

struct RunMetrics {
    std::vector<FlowMetrics> flows;
    // For a probe endpoint's answer: probe_success (1 when any flow had a reply) and
    // probe_duration_seconds are given too.
    std::optional<ProbeDuration> probe;
    // For a run over shared sockets: what it counts for no target in particular.
    RunWideCounts runWide = {};
};

std::string prometheusText(const RunMetrics& run);

// A run's summary as the Prometheus text: a set of samples per target and flow (labelled by its
// source port in a run with flows, "pinned" or "fresh" with --fresh), and for a probe endpoint's
// answer probe_success and probe_duration_seconds.
std::string prometheusText(const RunSummary& summary, const std::optional<ProbeDuration>& probe = std::nullopt);

// The prober that runs until stopped (--serve with targets): one series per target and flow,
// its counters since the process started, labelled by the target as listed, its address and port,
// and with flows the flow's number ("0" to N-1) and, when --source-port fixes it, its source port.
struct CounterSeries {
    FlowLabels labels;
    CumulativeCounts counts;
};

// What the prober serves at a scrape: its series as they stood, the addresses it probes, and how
// often the targets were re-read.
struct ProberFigures {
    std::vector<CounterSeries> series;
    std::size_t targets = 0;
    std::uint64_t reloadsDone = 0;
    std::uint64_t reloadsFailed = 0;
};

// The prober's counters in the text format: every ramblet_ping_..._total family, each with every
// series, the round trips as a histogram in seconds with roundTripBounds, and the prober's own
// figures. Formats `figures` only.
std::string proberCountersText(const ProberFigures& figures);

// A label value as the format writes it between its double quotes.
std::string escapeLabelValue(std::string_view value);

}  // namespace ramblet
