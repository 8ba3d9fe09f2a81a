// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errorkinds.hpp"
#include "loglinearhistogram.hpp"
#include "pingtally.hpp"
#include "roundtripstats.hpp"

namespace ramblet {

// A run's result in the Prometheus text exposition format, version 0.0.4: one family after the
// other, each with its HELP and TYPE, and all its samples together, one per target and flow.
// Counters end in _total; names start with ramblet_ping_, except probe_success and
// probe_duration_seconds, which a probe endpoint gives as the blackbox exporter does. Round trips
// go into a histogram in seconds with the fixed bounds below, so that runs and targets can be
// added up. Label values are escaped (backslash, double quote, newline), and a byte that is no
// part of valid UTF-8 becomes U+FFFD, which the format requires.

// A round-trip bucket's upper bound: nanoseconds to compare with, and the `le` label it shows.
struct RoundTripBound {
    std::int64_t nanos = 0;
    std::string_view text;
};

inline constexpr std::array<RoundTripBound, 15> roundTripBounds = {{
    {100'000, "0.0001"},
    {250'000, "0.00025"},
    {500'000, "0.0005"},
    {1'000'000, "0.001"},
    {2'500'000, "0.0025"},
    {5'000'000, "0.005"},
    {10'000'000, "0.01"},
    {25'000'000, "0.025"},
    {50'000'000, "0.05"},
    {100'000'000, "0.1"},
    {250'000'000, "0.25"},
    {500'000'000, "0.5"},
    {1'000'000'000, "1"},
    {2'500'000'000, "2.5"},
    {5'000'000'000, "5"},
}};

// Round trips counted into the fixed buckets: perBucket[i] holds those above bound i-1 and at or
// below bound i; the last entry those above every bound (+Inf).
struct RoundTripBuckets {
    std::array<std::uint64_t, roundTripBounds.size() + 1> perBucket{};
    std::uint64_t count = 0;
    double sumSeconds = 0;
};

// From a tally's round trips: exact while it keeps every one, otherwise from its fine buckets
// (each within 0.2 % of its values).
RoundTripBuckets roundTripBuckets(const RoundTripStats& stats);
// From a log-linear histogram: a fine bucket goes where its middle does, so a round trip within
// 1/64 of a bound may be counted on its other side. The sum is exact.
RoundTripBuckets roundTripBuckets(const LogLinearHistogram& histogram);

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

// A tally's figures under `labels`, its errors all of kind "other".
FlowMetrics flowMetrics(FlowLabels labels, const PingTally& tally);

// The same with the errors by kind as the run's events told them: every kind, each once. What the
// tally counted beyond those (none, as a run tells every error) goes to "other".
FlowMetrics flowMetrics(FlowLabels labels, const PingTally& tally, const ErrorKindCounts& errors);

// A probe endpoint's own figures about one probe.
struct ProbeDuration {
    double seconds = 0;
};

// What a run over many targets counts for all of them at once, its sockets being shared: each
// is then one sample without labels instead of one per target and flow.
struct RunWideCounts {
    std::uint64_t droppedByHost = 0;
    std::uint64_t strays = 0;
};

struct RunMetrics {
    std::vector<FlowMetrics> flows;
    // For a probe endpoint's answer: probe_success (1 when any flow had a reply) and
    // probe_duration_seconds are given too.
    std::optional<ProbeDuration> probe;
    // For a run over many targets: the counts it keeps for all of them at once.
    std::optional<RunWideCounts> runWide = std::nullopt;
};

std::string prometheusText(const RunMetrics& run);

// A label value as the format writes it between its double quotes.
std::string escapeLabelValue(std::string_view value);

}  // namespace ramblet
