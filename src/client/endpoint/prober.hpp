// SPDX-License-Identifier: MIT
#pragma once
#include <sys/socket.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pingtarget.hpp"
#include "runplan.hpp"

namespace ramblet {

// What the prober that runs until stopped is asked for: its targets as a run of several takes
// them (typed, a --file, -g prefixes; re-read at SIGHUP) and how to probe them (a plan whose
// targets it fills in, shaped as a run of many).
struct ProberSettings {
    std::vector<PingTarget> typed;
    std::string file;  // "-": standard input, read once
    std::vector<std::string> prefixes;
    int family = AF_UNSPEC;
    bool allAddresses = false;
    RunPlan plan;
};

struct Prober;
struct ProberDeleter {
    void operator()(Prober* prober) const;
};
using RunningProber = std::unique_ptr<Prober, ProberDeleter>;

// Lists and resolves the targets (saying on stderr which names do not resolve, and which targets
// the payload does not fit) and opens the probes' sockets, then probes on a thread of its own
// until interrupted(); at each SIGHUP (catchReloadRequest() first) it reads the targets again.
// The reason when it cannot start: the list cannot be read, or the sockets cannot be opened.
std::expected<RunningProber, std::string> startProber(ProberSettings settings);

// How many addresses it probes now.
std::size_t proberTargetCount(const Prober& prober);

// Its counters, in the Prometheus text format.
std::string proberMetricsText(const Prober& prober);

// Waits for its thread to end, after interrupted().
void stopProber(Prober& prober);

}  // namespace ramblet
