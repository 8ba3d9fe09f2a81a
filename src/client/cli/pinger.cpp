// SPDX-License-Identifier: MIT
#include "pinger.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "clock.hpp"
#include "commandplan.hpp"
#include "exitstatus.hpp"
#include "exporter.hpp"
#include "familysizes.hpp"
#include "interrupt.hpp"
#include "jsonlines.hpp"
#include "netaddr.hpp"
#include "payloadsearch.hpp"
#include "printout.hpp"
#include "probeloop.hpp"
#include "prometheustext.hpp"
#include "quote.hpp"
#include "runevents.hpp"
#include "summary.hpp"
#include "summaryjson.hpp"
#include "summarytext.hpp"
#include "targetlist.hpp"

namespace ramblet {

namespace {

// "PING 127.0.0.1:9596 (127.0.0.1:9596): 64 bytes of payload", or for a run of many targets
// or flows "PING 3 targets: 64 bytes of payload, 2 flows each, at most 1000 probes/s".
std::string headerLine(const RunPlan& plan, const PingSettings& s, RunShape shape) {
    const RunTarget& first = plan.targets.front();
    if (shape == RunShape::plain) {
        const PingTarget& typed = s.targets.front();
        return "PING " + hostPortText(printableHost(typed.host), typed.port) + " (" + endpointText(first.peer) +
               "): " + std::to_string(s.size) + " bytes of payload\n";
    }
    const bool several = shape == RunShape::severalTargets;
    std::string text = "PING ";
    if (several)
        text += std::to_string(plan.targets.size()) + " targets";
    else
        text += printableHost(first.typed) + " (" + endpointText(first.peer) + ")";
    text += ": " + std::to_string(s.size) + " bytes of payload";
    if (s.fresh) text += ", a pinned flow against fresh ports";
    if (s.flows > 1) text += ", " + std::to_string(s.flows) + " flows" + (several ? " each" : "");
    if (several) text += ", at most " + std::to_string(s.rate) + " probes/s";
    return text + "\n";
}

void printSummary(const RunSummary& summary, const PingSettings& s) {
    switch (s.format) {
        case OutputFormat::text: printResult(summaryText(summary, !s.quiet)); break;
        case OutputFormat::json: printResult(jsonSummary(summary)); break;
        case OutputFormat::prometheus: printResult(prometheusText(summary)); break;
        case OutputFormat::jsonLines: {
            const std::string typed = summary.shape == RunShape::severalTargets || summary.targets.empty()
                                          ? std::string()
                                          : summary.targets.front().target.typed;
            printResult(summaryEventLine({typed, clockNanos(CLOCK_REALTIME)}, summaryJson(summary)));
            break;
        }
    }
}

// Where the run's sockets are opened, or why they are not: said on stderr.
std::optional<OpenedRun> opened(const RunPlan& plan) {
    auto run = openRun(plan);
    if (!run) {
        printError(failureText(run.error()));
        return std::nullopt;
    }
    return std::move(*run);
}

// The probe endpoint, and with targets of its own the prober that probes them until stopped:
// as a run of several targets, whatever their number, so that a list that shrinks to one keeps
// its shape.
EndpointSettings endpointSettings(const PingSettings& s) {
    EndpointSettings endpoint{*s.serve, s.allow, s.maxProbes, std::nullopt};
    if (s.targets.empty() && s.targetFile.empty() && s.prefixes.empty()) return endpoint;
    RunPlan plan = commandPlan(s, {});
    shapePlan(plan, true);
    endpoint.prober = ProberSettings{s.targets, s.targetFile, s.prefixes, familyAsked(s), s.allAddresses, std::move(plan)};
    return endpoint;
}

}  // namespace

int runPing(const PingSettings& s) {
    if (s.serve) return runExporter(endpointSettings(s));
    // The command line alone decides the shape of the run, so that the same command always
    // prints in the same shape.
    const bool many = isFleetRun(s);
    const auto listed = listedTargets(s.targets, s.targetFile, s.prefixes);
    if (!listed) {
        printError(listed.error());
        return exitError;
    }
    ResolvedTargets resolved = resolveTargets(*listed, familyAsked(s), s.allAddresses);
    for (const UnresolvedTarget& unresolved : resolved.unresolved)
        printError("cannot resolve " + printableHost(unresolved.host) + ": " + unresolved.reason);
    // A plain run ends at a name that does not resolve; a list goes on with the others.
    if (!many && !resolved.unresolved.empty()) return exitError;
    if (resolved.targets.empty() && resolved.unresolved.empty()) {
        printError("no target to probe: the lists given are empty");
        return exitError;
    }
    for (const RunTarget& target : resolved.targets)
        if (s.size > maxPayloadOf(target.peer.family())) {
            printError(payloadTooLarge(s.size, maxPayloadOf(target.peer.family())) +
                       (many ? " (" + endpointText(target.peer) + ")" : std::string()));
            return exitError;
        }
    if (s.sourcePort && *s.sourcePort < 1024)
        printError("warning: source port " + std::to_string(*s.sourcePort) +
                   " is below 1024, and echo services do not answer ports below 1024");

    const RunPlan plan = commandPlan(s, std::move(resolved.targets));
    if (s.mtu) return runPayloadSearch(s, plan);
    RunContext context;
    context.version = RAMBLET_VERSION;
    context.unresolved = std::move(resolved.unresolved);
    const bool several = plan.targets.size() + context.unresolved.size() >= 2;
    context.shape = !many ? RunShape::plain : several ? RunShape::severalTargets : RunShape::oneTarget;
    if (!many) context.heading = hostPortText(printableHost(s.targets.front().host), s.targets.front().port);
    RunListening listening = listenTo(s, plan, many, several);
    RunResult result;
    if (!plan.targets.empty()) {
        // A plain run says that it starts only once its socket is open; a list's header comes first.
        std::optional<OpenedRun> run = many ? std::nullopt : opened(plan);
        if (!many && !run) return exitError;
        catchInterrupt();
        // Taken before the first probe: the JSON says when the measurement began.
        context.startReal = std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
        if (s.format == OutputFormat::text) printResult(headerLine(plan, s, context.shape));
        if (many && !(run = opened(plan))) return exitError;
        result = runProbes(std::move(*run), eventsOf(listening), interruptStop());
    } else {
        context.startReal = std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    }
    context.fresh = std::move(listening.fresh);
    const RunSummary summary = summarizeRun(plan, result, context);
    printSummary(summary, s);
    if (!context.unresolved.empty()) return exitError;
    return summary.everyTargetAnswered ? exitAnswered : exitUnanswered;
}

}  // namespace ramblet
