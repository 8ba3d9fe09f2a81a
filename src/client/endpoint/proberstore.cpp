// SPDX-License-Identifier: MIT
#include "proberstore.hpp"

#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "cumulativecounts.hpp"
#include "netaddr.hpp"

namespace ramblet {

namespace {

// What tells one series from another: its labels.
using SeriesKey = std::tuple<std::string, std::string, std::uint16_t, std::string, std::optional<std::uint16_t>>;

// The key holds all five labels, so a series keeps its counts across setTargets only when target
// text, address, port, flow label and source port all stay the same; a changed flow count or
// source port makes a new series.
SeriesKey keyOf(const FlowLabels& labels) {
    return {labels.target, labels.address, labels.port, labels.flow, labels.sourcePort};
}

}  // namespace

void ProberStore::setTargets(const std::vector<RunTarget>& targets, int flows, std::optional<std::uint16_t> firstSourcePort) {
    // A flow count below 1 counts as 1, so every listed target gets at least one series.
    const auto flowCount = static_cast<std::size_t>(flows < 1 ? 1 : flows);
    std::vector<CounterSeries> next;
    next.reserve(targets.size() * flowCount);
    for (const RunTarget& target : targets)
        for (std::size_t flow = 0; flow < flowCount; ++flow) {
            FlowLabels labels{target.typed, ipText(target.peer), portOf(target.peer), std::nullopt};
            // Only with more than one flow does a series carry a flow number, 0 to flows - 1; with
            // one flow the label stays as built above.
            if (flowCount > 1) labels.flow = std::to_string(flow);
            // The source port is the first one plus the flow index: from port 40000, flow 2 gets
            // 40002.
            if (firstSourcePort) labels.sourcePort = static_cast<std::uint16_t>(*firstSourcePort + flow);
            next.push_back({std::move(labels), {}});
        }
    // The new series are built before the lock is taken, so a scrape waits only for the counts to
    // be carried over and the vector swapped.
    const std::lock_guard lock(mutex_);
    // The pointers point into the old series_ and stay valid until it is replaced below.
    std::map<SeriesKey, CumulativeCounts*> kept;
    for (CounterSeries& series : series_) kept.emplace(keyOf(series.labels), &series.counts);
    for (CounterSeries& series : next)
        if (const auto found = kept.find(keyOf(series.labels)); found != kept.end()) series.counts = *found->second;
    series_ = std::move(next);
    // flows_ and targets_ change under the same lock as series_, so the index eventsFor computes
    // and what figures() reports both follow the list just set.
    flows_ = flowCount;
    targets_ = targets.size();
}

template <class Count>
void ProberStore::count(std::size_t series, Count&& count) {
    const std::lock_guard lock(mutex_);
    // An index past the end, such as one for a target no longer listed, is dropped without
    // counting.
    if (series < series_.size()) count(series_[series].counts);
}

ProbeEvents ProberStore::eventsFor(std::size_t target, std::size_t flow) {
    // With 3 flows, target 2's flow 1 is series 2 × 3 + 1 = 7.
    const std::size_t series = target * flows_ + flow;
    ProbeEvents events;
    // Each callback takes the lock on its own through count(); the sequence numbers of sent and
    // unanswered events are not used.
    events.sent = [this, series](std::uint64_t, int sendError) {
        count(series, [sendError](CumulativeCounts& counts) { countSentEvent(counts, sendError); });
    };
    events.reply = [this, series](const ReplyEvent& reply) {
        count(series, [&reply](CumulativeCounts& counts) { countReplyEvent(counts, reply); });
    };
    events.error = [this, series](const ErrorEvent& error) {
        count(series, [&error](CumulativeCounts& counts) { countErrorEvent(counts, error); });
    };
    events.unanswered = [this, series](std::uint64_t) { count(series, countUnansweredEvent); };
    return events;
}

void ProberStore::runStopped() {
    const std::lock_guard lock(mutex_);
    // Every series is told, whether or not its flow had anything in flight.
    for (CounterSeries& series : series_) countRunStopped(series.counts);
}

void ProberStore::noteReload(bool done) {
    const std::lock_guard lock(mutex_);
    ++(done ? reloadsDone_ : reloadsFailed_);
}

ProberFigures ProberStore::figures() const {
    const std::lock_guard lock(mutex_);
    // The figures are read under the lock setTargets writes under, so series, target count and
    // reload counts belong to one moment.
    return {series_, targets_, reloadsDone_, reloadsFailed_};
}

}  // namespace ramblet
