// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errorkinds.hpp"
#include "runresult.hpp"
#include "flowoutliers.hpp"
#include "freshverdict.hpp"
#include "pingargs.hpp"
#include "pingtally.hpp"

namespace ramblet {

// What a run of several targets or flows came to, for each format to print.
struct FleetReport {
    PingSettings settings;
    std::int64_t startReal = 0;  // wall clock when probing began
    std::string version;
    RunResult run;
    std::vector<std::vector<OutlierFinding>> outliers;  // empty for a target of one flow, and with --fresh
    std::vector<std::optional<FreshWatch>> fresh;       // with --fresh
    // Targets that named no address: as typed, and why.
    struct Unresolved {
        std::string typed;
        std::string reason;
    };
    std::vector<Unresolved> unresolved;
};

// The outlier test over each target's flows, into report.outliers and each flow's `outlier`.
void flagOutliers(FleetReport& report);

// A target's flows added up: counts summed, round trips together (jitter within each flow),
// reply marks merged.
PingTally addedUp(const std::vector<FlowResult>& flows);

// Whether the report is of several targets (those that did not resolve included): then each
// gets a line in fping's -c form and the JSON a `targets` array; otherwise the one target keeps
// the shape of a plain run.
bool severalTargets(const FleetReport& report);

// How a target is named in lines: "127.0.0.1:9596", or "name:9596 (192.0.2.1:9596)" when it was
// typed otherwise.
std::string targetName(const RunTarget& target);

// "127.0.0.1:9596 : xmt/rcv/%loss = 5/5/0%, min/avg/max = 0.051/0.070/0.103", then this client's
// own figures where there are any (", duplicates 1", ", errors 2 (refused 2)", ", no answer",
// ", not sent: Network is unreachable").
std::string targetSummaryLine(const std::string& name, const PingTally& tally, const ErrorKindCounts& errors,
                              int lastSendError);

// The closing text: for one target, the plain run's summary; for several, a line per target in
// fping's -c form; under each target, a line per flow and the --fresh verdict.
std::string fleetSummaryText(const FleetReport& report, bool withHistogram);

// One JSON object on one line: a plain run's object for one target, with "flows" (and
// "fresh_verdict"); for several, "version", "start" and "settings" once, and a "targets" array of
// such objects without them, and "unresolved".
std::string fleetJson(const FleetReport& report);

// The Prometheus text: a set of samples per target and flow.
std::string fleetPrometheus(const FleetReport& report);

// Whether every target answered (as a plain run's exit status says for one).
bool everyTargetAnswered(const FleetReport& report);

}  // namespace ramblet
