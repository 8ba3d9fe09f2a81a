// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "probeevents.hpp"
#include "prometheustext.hpp"
#include "runplan.hpp"

namespace ramblet {

// The prober's counters: written only through the events it hands the probe loop (on the loop's
// thread), read whole by scrapes on theirs. A series is a target as listed, its address and port,
// and a flow; it lives as long as its target stays listed.
class ProberStore {
public:
    // Makes the series of `targets`, each over `flows` flows (from --source-port P: P + flow),
    // the ones counted: a series that was there already keeps its counts, a new one starts at
    // zero, and those of targets no longer listed go. Called between runs.
    void setTargets(const std::vector<RunTarget>& targets, int flows, std::optional<std::uint16_t> firstSourcePort);

    // What the loop tells of target `target`'s flow `flow` (indices into the targets last set),
    // counted in its series.
    ProbeEvents eventsFor(std::size_t target, std::size_t flow);

    // The run stopped: what was in flight is counted unanswered when stopped.
    void runStopped();

    // The targets were read again (or could not be).
    void noteReload(bool done);

    ProberFigures figures() const;

private:
    template <class Count>
    void count(std::size_t series, Count&& count);

    mutable std::mutex mutex_;
    std::vector<CounterSeries> series_;  // target t's flow f at t * flows_ + f
    std::size_t flows_ = 1;
    std::size_t targets_ = 0;
    std::uint64_t reloadsDone_ = 0;
    std::uint64_t reloadsFailed_ = 0;
};

}  // namespace ramblet
