// SPDX-License-Identifier: MIT
#include "summary.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ramblet {

namespace {

constexpr double nanosPerSecond = 1e9;

// The fixed bucket a round trip falls in: the first bound at or above it, else +Inf.
std::size_t fixedBucket(std::int64_t nanos) {
    // Moves on only while nanos is strictly above a bound, so a value equal to a bound falls in
    // that bound's bucket. An index equal to roundTripBounds.size() is the +Inf one.
    std::size_t i = 0;
    while (i < roundTripBounds.size() && nanos > roundTripBounds[i].nanos) ++i;
    return i;
}

RateSummary rateOf(const PingTally& tally) {
    RateSummary rate;
    // Without a pace, the run was not at an interval and every rate stays unset.
    if (!tally.pace) return rate;
    // Example: an interval of 200 ms (2e8 ns) gives 5 asked per second. An interval of 0 (as fast
    // as possible) leaves `asked` unset.
    if (tally.pace->interval > 0) rate.asked = 1e9 / static_cast<double>(tally.pace->interval);
    rate.sendingSeconds = static_cast<double>(tally.pace->sendingNanos) / 1e9;
    // Left unset when sending took no time, so no division by zero. Example: 10 transmitted over
    // 2e9 ns gives 5 per second.
    if (tally.pace->sendingNanos > 0) rate.sent = static_cast<double>(tally.transmitted) / *rate.sendingSeconds;
    return rate;
}

ShownSettings shownSettings(const RunPlan& plan, RunShape shape, std::size_t targets) {
    ShownSettings shown;
    // Count, deadline and preload are shown only when nonzero, and the source only when set. The
    // family is left unset unless ipv4 or ipv6 was asked.
    if (plan.count) shown.count = plan.count;
    shown.interval = plan.interval;
    shown.wait = plan.wait;
    if (plan.deadline) shown.deadline = plan.deadline;
    shown.size = plan.size;
    if (plan.family == FamilyAsked::ipv4) shown.family = "ipv4";
    if (plan.family == FamilyAsked::ipv6) shown.family = "ipv6";
    shown.ttl = plan.socket.ttl;
    shown.tos = plan.socket.tos;
    if (!plan.socket.source.empty()) shown.source = plan.socket.source;
    shown.sourcePort = plan.socket.sourcePort;
    if (plan.preload) shown.preload = plan.preload;
    shown.flood = plan.flood;
    shown.flows = plan.flows;
    shown.fresh = plan.fresh;
    // A cap over all targets holds only where there are several; a list of one is not held to it.
    if (shape == RunShape::severalTargets && targets >= 2) shown.rate = plan.rate;
    return shown;
}

// The outlier test over a target's flows, in their order.
std::vector<OutlierFinding> outliersOf(const std::vector<FlowSummary>& flows) {
    // The findings come back one per flow in the same order; targetSummary relies on this to
    // assign them by index.
    std::vector<FlowFigures> figures;
    for (const FlowSummary& flow : flows) {
        const TallySummary& f = flow.figures;
        figures.push_back({f.settled, f.lost, f.roundTrips.samples, f.roundTrips.p50, f.roundTrips.p99});
    }
    return findOutliers(figures);
}

TargetSummary targetSummary(const RunPlan& plan, const TargetResult& result, const std::optional<FreshWatch>& fresh) {
    TargetSummary target;
    target.target = result.target;
    // A fresh run shows flows even with a single one, so its fresh side is visible.
    target.showsFlows = result.flows.size() > 1 || plan.fresh;
    for (std::size_t f = 0; f < result.flows.size(); ++f) {
        const FlowResult& flow = result.flows[f];
        // The outlier is filled in below, and only for runs of several hashed flows.
        target.flows.push_back({f, flow.sourcePort, flow.fresh, summarizeTally(flow.tally), std::nullopt});
    }
    // The test compares flows hashed alike; the fresh side is no flow of its own.
    if (target.flows.size() > 1 && !plan.fresh) {
        const std::vector<OutlierFinding> findings = outliersOf(target.flows);
        for (std::size_t f = 0; f < findings.size(); ++f) target.flows[f].outlier = findings[f];
    }
    // A single flow's summary is reused rather than summed again through addedUp.
    if (result.flows.size() == 1)
        target.figures = target.flows.front().figures;
    else
        target.figures = summarizeTally(addedUp(result.flows));
    if (fresh) {
        const std::optional<std::uint16_t> pinnedPort =
            result.flows.empty() ? std::nullopt : result.flows.front().sourcePort;
        target.fresh = FreshSummary{*fresh, freshOutcome(*fresh), pinnedPort, freshVerdictLine(*fresh, pinnedPort)};
    }
    target.answered = answeredAsAsked(target.figures.received, plan.count, plan.deadline);
    const TallySummary& f = target.figures;
    // The mean is given only with samples. With no reply, a maxRoundTrip condition then fails, as
    // probeSucceeded requires a mean.
    const std::optional<double> mean = f.roundTrips.samples ? std::optional(f.roundTrips.avg) : std::nullopt;
    target.success = probeSucceeded({f.received, f.settled, f.lost, mean}, plan.conditions);
    return target;
}

}  // namespace

RoundTripSummary roundTripSummary(const RoundTripStats& stats) {
    RoundTripSummary s;
    s.samples = stats.samples;
    // With no samples, only the count is set; every other figure keeps its default.
    if (stats.samples == 0) return s;
    s.min = static_cast<double>(stats.min);
    s.max = static_cast<double>(stats.max);
    s.avg = stats.mean;
    s.mdev = roundTripDeviation(stats);
    s.jitter = roundTripJitter(stats);
    s.p50 = roundTripPercentile(stats, 50);
    s.p90 = roundTripPercentile(stats, 90);
    s.p99 = roundTripPercentile(stats, 99);
    s.p99_9 = roundTripPercentile(stats, 99.9);
    return s;
}

std::vector<HistogramRow> histogramRows(const RoundTripStats& stats) {
    // Rows need a spread, so a single sample gives no table. Min and max are raised to at least 1
    // ns so the ratio and pow stay finite.
    if (stats.samples < 2) return {};
    const double lowest = static_cast<double>(std::max<std::int64_t>(stats.min, 1));
    const double highest = static_cast<double>(std::max<std::int64_t>(stats.max, 1));
    constexpr std::uint64_t maxRows = 10;
    // Rows are geometric between min and max. With min 10 ms, max 1000 ms and 10 rows, each bound
    // is 100^(1/10) ≈ 1.585 times the last. Equal min and max give one row, and 3 samples give at
    // most 3 rows.
    const std::size_t rows = highest > lowest ? static_cast<std::size_t>(std::min(maxRows, stats.samples)) : 1;
    const double ratio = highest / lowest;
    const auto bound = [&](std::size_t row) {
        return lowest * std::pow(ratio, static_cast<double>(row) / static_cast<double>(rows));
    };
    std::vector<HistogramRow> table(rows);
    for (std::size_t row = 0; row < rows; ++row) table[row] = {bound(row), bound(row + 1), 0};
    forEachRoundTrip(stats, [&](std::int64_t value, std::uint64_t count) {
        std::size_t row = 0;
        while (row + 1 < rows && static_cast<double>(value) >= table[row + 1].low) ++row;
        table[row].count += count;
    });
    return table;
}

std::size_t roundTripBucketIndex(std::int64_t nanos) { return fixedBucket(nanos); }

RoundTripBuckets roundTripBuckets(const RoundTripStats& stats) {
    RoundTripBuckets buckets;
    // Summed from the values themselves, so that a run's exact round trips give their exact sum.
    double sumNanos = 0;
    // Past the exact cap, or in the compact form, the values are bucket middles, so the sum is
    // only as close as the buckets allow.
    forEachRoundTrip(stats, [&](std::int64_t nanos, std::uint64_t count) {
        buckets.perBucket[fixedBucket(nanos)] += count;
        sumNanos += static_cast<double>(nanos) * static_cast<double>(count);
    });
    buckets.count = stats.samples;
    buckets.sumSeconds = sumNanos / nanosPerSecond;
    return buckets;
}

RoundTripBuckets roundTripBuckets(const LogLinearHistogram& histogram) {
    RoundTripBuckets buckets;
    // Counts go to fixed buckets by each histogram bucket's middle, while the sum comes from the
    // histogram's own exact total.
    forEachBucket(histogram, [&](std::size_t b, std::uint64_t count) {
        buckets.perBucket[fixedBucket(LogLinearHistogram::Scale::middle(b))] += count;
    });
    // Clamped values are past the top bucket, far beyond the last bound.
    buckets.perBucket.back() += histogram.clamped;
    buckets.count = histogram.count;
    buckets.sumSeconds = static_cast<double>(histogram.sum) / nanosPerSecond;
    return buckets;
}

TallySummary summarizeTally(const PingTally& tally) {
    TallySummary s;
    s.transmitted = tally.transmitted;
    s.received = tally.received;
    s.lost = tally.lost();
    s.settled = settledProbes(tally);
    // With nothing settled, the loss ratio and percent keep their defaults. Example: 2 lost of 8
    // settled gives 0.25 and 25%.
    if (s.settled) {
        s.lossRatio = static_cast<double>(s.lost) / static_cast<double>(s.settled);
        s.lossPercent = 100.0 * static_cast<double>(s.lost) / static_cast<double>(s.settled);
    }
    s.duplicates = tally.duplicates;
    s.reordered = tally.reordered;
    s.corrupted = tally.corrupted;
    s.corruptedNoProbe = tally.corruptedNoProbe;
    s.late = tally.late;
    s.strays = tally.strays;
    s.errors = tally.errors;
    s.errorsByKind = tally.errorsByKind;
    s.lastSendError = tally.lastSendError;
    s.unansweredWhenStopped = tally.unansweredWhenStopped;
    s.droppedByHost = tally.droppedByHost;
    s.roundTrips = roundTripSummary(tally.roundTrips);
    s.histogram = histogramRows(tally.roundTrips);
    s.buckets = roundTripBuckets(tally.roundTrips);
    s.rate = rateOf(tally);
    s.replyMarks = tally.repliesByMark;
    return s;
}

// Counters add up across flows. lastSendError is the last flow's nonzero one, highestReplied is
// the largest, and pace is the flow's whose sending took longest. The window is not filled, so the
// sum holds totals only.
PingTally addedUp(const std::vector<FlowResult>& flows) {
    PingTally sum;
    for (const FlowResult& flow : flows) {
        const PingTally& t = flow.tally;
        sum.nextSequence += t.nextSequence;
        sum.transmitted += t.transmitted;
        sum.received += t.received;
        sum.duplicates += t.duplicates;
        sum.reordered += t.reordered;
        sum.corrupted += t.corrupted;
        sum.late += t.late;
        sum.strays += t.strays;
        sum.corruptedNoProbe += t.corruptedNoProbe;
        sum.errors += t.errors;
        for (const ErrorKind kind : errorKinds) sum.errorsByKind[kind] += t.errorsByKind[kind];
        if (t.lastSendError) sum.lastSendError = t.lastSendError;
        sum.waiting += t.waiting;
        sum.unansweredWhenStopped += t.unansweredWhenStopped;
        sum.droppedByHost += t.droppedByHost;
        if (t.highestReplied && (!sum.highestReplied || *t.highestReplied > *sum.highestReplied))
            sum.highestReplied = t.highestReplied;
        if (t.pace && (!sum.pace || t.pace->sendingNanos > sum.pace->sendingNanos)) sum.pace = t.pace;
        forEachRoundTrip(t.roundTrips, [&](std::int64_t value, std::uint64_t count) {
            // Each flow's round trips are replayed one addRoundTrip per count into a non-compact
            // sum, so percentiles come from every flow's samples or bucket middles.
            for (std::uint64_t i = 0; i < count; ++i) addRoundTrip(sum.roundTrips, value);
        });
        for (const auto& [mark, count] : t.repliesByMark) sum.repliesByMark[mark] += count;
    }
    // Count, min, max, mean and deviation exactly from each flow's own, not from the buckets
    // replayed above; the flows' sets joined as Welford's update joins two.
    RoundTripStats& joined = sum.roundTrips;
    // Mean and deviation restart from the flows' own exact figures, which overwrite those from the
    // replay. Example: flows of {10, 10} and {20, 20} give mean 15 and squaredDeviations 0 + 100 ×
    // 2 × 2 / 4 = 100, so a deviation of 5.
    joined.mean = 0;
    joined.squaredDeviations = 0;
    std::uint64_t counted = 0;
    for (const FlowResult& flow : flows) {
        const RoundTripStats& part = flow.tally.roundTrips;
        if (!part.samples) continue;
        if (!counted || part.min < joined.min) joined.min = part.min;
        if (!counted || part.max > joined.max) joined.max = part.max;
        const double n = static_cast<double>(counted), m = static_cast<double>(part.samples);
        const double delta = part.mean - joined.mean;
        joined.mean += delta * m / (n + m);
        joined.squaredDeviations += part.squaredDeviations + delta * delta * n * m / (n + m);
        counted += part.samples;
    }
    // The target sends one probe per interval, taken by its flows in turn.
    if (sum.pace && !flows.empty()) sum.pace->interval /= static_cast<std::int64_t>(flows.size());
    // Consecutive round trips are those of one flow: the differences across flows are no jitter.
    sum.roundTrips.jitterSum = 0;
    // Only pairs within a flow count. Scaling by (samples − 1) / pairs makes roundTripJitter's
    // division come out as jitterSum / pairs. For two flows of 3 samples, that is 4 pairs against
    // a divisor of 5.
    std::uint64_t pairs = 0;
    for (const FlowResult& flow : flows) {
        sum.roundTrips.jitterSum += flow.tally.roundTrips.jitterSum;
        pairs += flow.tally.roundTrips.samples ? flow.tally.roundTrips.samples - 1 : 0;
    }
    if (pairs && sum.roundTrips.samples > 1)
        sum.roundTrips.jitterSum *= static_cast<double>(sum.roundTrips.samples - 1) / static_cast<double>(pairs);
    return sum;
}

bool answeredAsAsked(std::uint64_t received, std::int64_t count, std::int64_t deadline) {
    // A missed count matters only with both a count and a deadline. With count 5 and deadline 10,
    // 3 replies fail; with count 5 and no deadline, 3 replies pass.
    const bool countMissed = count > 0 && deadline > 0 && received < static_cast<std::uint64_t>(count);
    return received > 0 && !countMissed;
}

TargetSummary TargetSummaries::operator[](std::size_t index) const {
    // Each target's summary is built on request from the kept plan and result. A target with no
    // watch at its index gets none.
    const std::optional<FreshWatch> watch = index < fresh.size() ? fresh[index] : std::nullopt;
    return targetSummary(*plan, result->targets[index], watch);
}

RunSummary summarizeRun(std::shared_ptr<const RunPlan> plan, std::shared_ptr<const RunResult> result,
                        const RunContext& context) {
    RunSummary summary;
    summary.shape = context.shape;
    summary.settings = shownSettings(*plan, context.shape, result->targets.size());
    summary.startReal = context.startReal;
    summary.version = context.version;
    summary.heading = context.heading;
    summary.elapsedNanos = result->elapsedNanos;
    summary.unresolved = context.unresolved;
    summary.sharedSockets = plan->sockets == SocketChoice::perFlow;
    // The run's own figures from the tallies themselves: no target's summary is derived for them.
    summary.everyTargetAnswered = true;
    for (const TargetResult& target : result->targets) {
        std::uint64_t received = 0;
        for (const FlowResult& flow : target.flows) {
            summary.strays += flow.tally.strays;
            summary.droppedByHost += flow.tally.droppedByHost;
            received += flow.tally.received;
        }
        summary.everyTargetAnswered = summary.everyTargetAnswered && answeredAsAsked(received, plan->count, plan->deadline);
    }
    summary.straysFromNoTarget = result->strays;
    summary.strays += result->strays;
    summary.droppedBySharedSockets = result->droppedByHost;
    summary.droppedByHost += result->droppedByHost;
    summary.targets.plan = std::move(plan);
    summary.targets.result = std::move(result);
    // The fresh watches are kept only when at least one target has one.
    if (std::any_of(context.fresh.begin(), context.fresh.end(), [](const auto& watch) { return watch.has_value(); }))
        summary.targets.fresh = context.fresh;
    return summary;
}

namespace {

// The summary keeps what it derives from: a copy, or what the caller gives up.
template <class T>
std::shared_ptr<const T> kept(const T& value) {
    // The summary holds plan and result through shared pointers; the overloads below copy or move
    // them into place.
    return std::make_shared<const T>(value);
}

template <class T>
std::shared_ptr<const T> kept(T&& value) {
    return std::make_shared<const T>(std::move(value));
}

}  // namespace

RunSummary summarizeRun(const RunPlan& plan, const RunResult& result, const RunContext& context) {
    return summarizeRun(kept(plan), kept(result), context);
}

RunSummary summarizeRun(RunPlan&& plan, const RunResult& result, const RunContext& context) {
    return summarizeRun(kept(std::move(plan)), kept(result), context);
}

RunSummary summarizeRun(const RunPlan& plan, RunResult&& result, const RunContext& context) {
    return summarizeRun(kept(plan), kept(std::move(result)), context);
}

RunSummary summarizeRun(RunPlan&& plan, RunResult&& result, const RunContext& context) {
    return summarizeRun(kept(std::move(plan)), kept(std::move(result)), context);
}

RunResult singleTargetResult(const RunTarget& target, PingTally tally, std::int64_t elapsedNanos) {
    RunResult result;
    result.targets.push_back({target, {}});
    // One flow with no known source port, not fresh, holding the whole tally.
    result.targets.front().flows.push_back({std::nullopt, std::move(tally), false});
    result.elapsedNanos = elapsedNanos;
    return result;
}

}  // namespace ramblet
