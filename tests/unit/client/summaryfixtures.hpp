// SPDX-License-Identifier: MIT
#pragma once
// Runs and their summaries as the client's unit tests build them.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "netaddr.hpp"
#include "pingtally.hpp"
#include "runresult.hpp"
#include "summary.hpp"

namespace ramblet {

// A tally of `sent` probes of which those in `roundTrips` were answered, each in that many
// nanoseconds, and `errors` errors of kind other; the rest lost.
inline PingTally tallyOf(std::uint64_t sent, const std::vector<std::int64_t>& roundTrips, std::uint64_t errors = 0) {
    PingTally tally;
    tally.nextSequence = tally.transmitted = sent;
    tally.received = roundTrips.size();
    tally.errors = errors;
    tally.errorsByKind[ErrorKind::other] = errors;
    for (const std::int64_t nanos : roundTrips) addRoundTrip(tally.roundTrips, nanos);
    return tally;
}

// A target as typed, at an IPv4 address and port.
inline RunTarget runTarget(std::string typed, const char* address, std::uint16_t port) {
    in_addr ip{};
    ::inet_pton(AF_INET, address, &ip);
    return {std::move(typed), ipv4Endpoint(ip, port)};
}

inline RunTarget echoTarget() { return runTarget("echo.example:9596", "192.0.2.7", 9596); }

// What the JSON tells of the run besides its figures.
inline RunContext someContext(RunShape shape = RunShape::plain) {
    RunContext context;
    context.shape = shape;
    context.startReal = 1'797'277'284'123'456'789;
    context.version = "1.2.3";
    return context;
}

// A plain run of one target that counted `tally`, under `heading` in text.
inline RunSummary plainSummary(const PingTally& tally, const RunPlan& plan = {}, std::int64_t elapsedNanos = 0,
                               std::string heading = {}, const RunTarget& target = echoTarget()) {
    RunContext context = someContext();
    context.heading = std::move(heading);
    return summarizeRun(plan, singleTargetResult(target, tally, elapsedNanos), context);
}

// A run over shared sockets: a target per entry of `flowsPerTarget`, each with those flows
// (source ports from 40000), and the strays the run alone holds.
inline RunResult sharedRun(const std::vector<std::vector<PingTally>>& flowsPerTarget, std::uint64_t runStrays = 0) {
    RunResult result;
    for (std::size_t t = 0; t < flowsPerTarget.size(); ++t) {
        TargetResult target{runTarget("10.0.0." + std::to_string(t + 1) + ":9596",
                                      ("10.0.0." + std::to_string(t + 1)).c_str(), 9596),
                            {}};
        for (std::size_t f = 0; f < flowsPerTarget[t].size(); ++f)
            target.flows.push_back({static_cast<std::uint16_t>(40000 + f), flowsPerTarget[t][f], false});
        result.targets.push_back(std::move(target));
    }
    result.strays = runStrays;
    return result;
}

inline RunPlan sharedPlan(int flows) {
    RunPlan plan;
    plan.flows = flows;
    plan.sockets = SocketChoice::perFlow;
    return plan;
}

}  // namespace ramblet
