// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errorkinds.hpp"
#include "flowoutliers.hpp"
#include "freshverdict.hpp"
#include "loglinearhistogram.hpp"
#include "pingtally.hpp"
#include "probesuccess.hpp"
#include "roundtripstats.hpp"
#include "runplan.hpp"
#include "runresult.hpp"
#include "targetlist.hpp"

namespace ramblet {

// A run's figures, derived once from its plan and its result: every figure the text, the JSON,
// the json-lines summary and the Prometheus text show. They only format it, so that no two of
// them can count a thing differently.

// Round-trip figures in nanoseconds, over the answered probes.
struct RoundTripSummary {
    std::uint64_t samples = 0;
    double min = 0, avg = 0, p50 = 0, p90 = 0, p99 = 0, p99_9 = 0, max = 0, mdev = 0;
    double jitter = 0;  // mean absolute difference of consecutive round trips, in the order answered
};

RoundTripSummary roundTripSummary(const RoundTripStats& stats);

struct HistogramRow {
    double low = 0, high = 0;  // nanoseconds
    std::uint64_t count = 0;
};

// Up to ten rows between logarithmically spaced bounds from the smallest round trip to the
// largest; every round trip is in exactly one. Empty for fewer than two round trips.
std::vector<HistogramRow> histogramRows(const RoundTripStats& stats);

// A round-trip bucket's upper bound for the Prometheus histogram: nanoseconds to compare with,
// and the `le` label it shows. Fixed, so that runs and targets can be added up.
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

// The fixed bucket a round trip of `nanos` falls in: the first bound at or above it, else the
// last entry (+Inf).
std::size_t roundTripBucketIndex(std::int64_t nanos);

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

// Probes per second asked (nothing at no interval) and sent (nothing before any time passed),
// and how long sending took (nothing for a run that noted no pace).
struct RateSummary {
    std::optional<double> asked, sent;
    std::optional<double> sendingSeconds;
};

// The figures of one tally: a flow's, a target's flows added up, or a plain run's.
struct TallySummary {
    std::uint64_t transmitted = 0;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::uint64_t settled = 0;              // what the loss is a share of: settledProbes()
    std::optional<double> lossPercent;      // nothing while none is settled
    std::optional<double> lossRatio;        // the same as a share, 0 to 1
    std::uint64_t duplicates = 0;
    std::uint64_t reordered = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t corruptedNoProbe = 0;
    std::uint64_t late = 0;
    std::uint64_t strays = 0;
    std::uint64_t errors = 0;
    ErrorKindCounts errorsByKind;  // they add up to `errors`
    int lastSendError = 0;
    std::uint64_t unansweredWhenStopped = 0;
    std::uint64_t droppedByHost = 0;
    RoundTripSummary roundTrips;
    std::vector<HistogramRow> histogram;
    RoundTripBuckets buckets;
    RateSummary rate;
    std::map<std::uint8_t, std::uint64_t> replyMarks;  // replies by the DSCP/ECN byte they arrived with
};

TallySummary summarizeTally(const PingTally& tally);

// A target's flows added up: counts summed, round trips together (jitter within each flow),
// reply marks merged.
PingTally addedUp(const std::vector<FlowResult>& flows);

struct FlowSummary {
    std::size_t index = 0;  // among its target's flows
    std::optional<std::uint16_t> sourcePort;
    bool fresh = false;  // the fresh side of a --fresh run
    TallySummary figures;
    // What the outlier test found, when it ran over the target's flows (several flows, not --fresh).
    std::optional<OutlierFinding> outlier;
};

// The pinned flow of a --fresh run against its fresh ports.
struct FreshSummary {
    FreshWatch watch;
    FreshOutcome outcome = FreshOutcome::answering;
    std::optional<std::uint16_t> pinnedPort;
    std::string line;  // freshVerdictLine's; empty while answering
};

struct TargetSummary {
    RunTarget target;
    TallySummary figures;  // its one flow's, or its flows added up
    std::vector<FlowSummary> flows;
    bool showsFlows = false;  // a line and an entry per flow: several flows, or --fresh
    std::optional<FreshSummary> fresh;
    bool answered = false;  // as answeredAsAsked() says
    bool success = false;   // as probeSucceeded() says of its figures, by the plan's conditions
};


// How the views lay the run out: a plain run of one target (ping's own shape); one target of a run
// of many targets or flows (the plain shape, with its flows); several targets, each an entry.
enum class RunShape { plain, oneTarget, severalTargets };

// What the views show of how the run was asked for; nothing where it was not set.
struct ShownSettings {
    std::optional<std::int64_t> count;
    std::int64_t interval = 0;  // nanoseconds
    std::int64_t wait = 0;
    std::optional<std::int64_t> deadline;
    std::size_t size = 0;
    std::optional<std::string_view> family;  // "ipv4", "ipv6"
    std::optional<int> ttl;
    std::optional<int> tos;
    std::optional<std::string> source;
    std::optional<std::uint16_t> sourcePort;
    std::optional<std::int64_t> preload;
    bool flood = false;
    int flows = 1;
    bool fresh = false;
    std::optional<double> rate;  // probes per second over all targets, for several
};

// What the front end adds to a run's plan and result.
struct RunContext {
    RunShape shape = RunShape::plain;
    std::int64_t startReal = 0;  // wall clock when probing began, nanoseconds since the epoch
    std::string version;
    std::vector<UnresolvedTarget> unresolved;
    std::vector<std::optional<FreshWatch>> fresh;  // per target, with --fresh
    // How the text's statistics line names a run of one target; empty: as typed, made printable.
    std::string heading;
};

// Every target's summary, derived from the run's result when a view asks for it, one at a time,
// so that a run of many targets never holds them all at once (each look derives it anew). In the
// order of the run's targets.
struct TargetSummaries {
    std::shared_ptr<const RunPlan> plan;
    std::shared_ptr<const RunResult> result;
    std::vector<std::optional<FreshWatch>> fresh;  // per target, with --fresh

    std::size_t size() const { return result ? result->targets.size() : 0; }
    bool empty() const { return size() == 0; }
    TargetSummary operator[](std::size_t index) const;
    TargetSummary front() const { return (*this)[0]; }

    // Each target's summary in turn, derived as the iterator reaches it.
    struct Iterator {
        using iterator_category = std::input_iterator_tag;
        using value_type = TargetSummary;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = TargetSummary;
        const TargetSummaries* all = nullptr;
        std::size_t index = 0;
        TargetSummary operator*() const { return (*all)[index]; }
        Iterator& operator++() {
            ++index;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index;
            return before;
        }
        bool operator==(const Iterator& other) const { return index == other.index; }
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }
};

// A run's figures: those of the run as a whole, derived once, and each target's as it is asked
// for. The views write it a target at a time.
struct RunSummary {
    RunShape shape = RunShape::plain;
    ShownSettings settings;
    std::int64_t startReal = 0;
    std::string version;
    std::string heading;
    std::int64_t elapsedNanos = 0;
    TargetSummaries targets;
    std::vector<UnresolvedTarget> unresolved;
    // Datagrams that were no probe of their socket's target and flow: each counts once, on the
    // flow whose socket and address it reached, else on the run. The run's figure is every
    // target's and those from no target together.
    std::uint64_t strays = 0;
    std::uint64_t straysFromNoTarget = 0;
    // The same for drops for want of room: every target's, and those of sockets shared by several.
    std::uint64_t droppedByHost = 0;
    std::uint64_t droppedBySharedSockets = 0;
    bool sharedSockets = false;  // unconnected sockets shared by every target, one per flow
    bool everyTargetAnswered = false;
};

// Whether a target answered as ping asks it to: any reply at all; with a count and a deadline,
// the whole count by the deadline.
bool answeredAsAsked(std::uint64_t received, std::int64_t count, std::int64_t deadline);

// The summary of a run: it keeps the plan and the result it was given, to derive each target's
// summary from as it is asked for: a copy of each handed by reference, or the one handed over
// (std::move it for a run of many targets, whose result should not be held twice).
RunSummary summarizeRun(std::shared_ptr<const RunPlan> plan, std::shared_ptr<const RunResult> result,
                        const RunContext& context);
RunSummary summarizeRun(const RunPlan& plan, const RunResult& result, const RunContext& context);
RunSummary summarizeRun(RunPlan&& plan, const RunResult& result, const RunContext& context);
RunSummary summarizeRun(const RunPlan& plan, RunResult&& result, const RunContext& context);
RunSummary summarizeRun(RunPlan&& plan, RunResult&& result, const RunContext& context);

// A run of one target over one socket (a plain run, the largest-payload search) as a result of
// one flow.
RunResult singleTargetResult(const RunTarget& target, PingTally tally, std::int64_t elapsedNanos);

}  // namespace ramblet
