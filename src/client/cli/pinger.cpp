// SPDX-License-Identifier: MIT
#include "pinger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "clock.hpp"
#include "commandplan.hpp"
#include "errnotext.hpp"
#include "exitstatus.hpp"
#include "exporter.hpp"
#include "familysizes.hpp"
#include "fpinglines.hpp"
#include "interrupt.hpp"
#include "jsonlines.hpp"
#include "moduleconfig.hpp"
#include "netaddr.hpp"
#include "outputfile.hpp"
#include "payloadsearch.hpp"
#include "pingreport.hpp"
#include "printout.hpp"
#include "probegauges.hpp"
#include "probeloop.hpp"
#include "quote.hpp"
#include "runevents.hpp"
#include "summary.hpp"
#include "summaryjson.hpp"
#include "summarytext.hpp"
#include "targetlist.hpp"
#include "writeall.hpp"

namespace ramblet {

namespace {

// "PING 127.0.0.1:9596 (127.0.0.1:9596): 64 bytes of payload", or for a run of many targets
// or flows "PING 3 targets: 64 bytes of payload, 2 flows each, at most 1000 probes/s", every count
// agreeing with its noun ("PING 1 target").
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
        text += countText(plan.targets.size(), "target", "targets");
    else
        text += printableHost(first.typed) + " (" + endpointText(first.peer) + ")";
    text += ": " + std::to_string(s.size) + " bytes of payload";
    if (s.fresh) text += ", a pinned flow against fresh ports";
    if (s.flows > 1) text += ", " + std::to_string(s.flows) + " flows" + (several ? " each" : "");
    // The rate caps only what several targets send together.
    if (several && plan.targets.size() >= 2)
        text += ", at most " + countText(static_cast<std::uint64_t>(s.rate), "probe/s", "probes/s");
    return text + "\n";
}

void printSummary(const RunSummary& summary, const PingSettings& s) {
    // Written as it is made, a target at a time, in pieces of about 64 KiB; the first at once, so
    // that the run is seen to be over as soon as it is.
    std::string pending;
    bool first = true;
    const TextSink out = [&pending, &first](std::string_view piece) {
        pending += piece;
        if (pending.size() < 65536 && !first) return;
        first = false;
        printResult(pending);
        pending.clear();
    };
    switch (s.format) {
        case OutputFormat::text: writeSummaryText(summary, !s.quiet, out); break;
        case OutputFormat::json: writeSummaryJson(summary, out); break;
        case OutputFormat::prometheus:
            writeTextfileGauges(summary, static_cast<double>(clockNanos(CLOCK_REALTIME)) / 1e9, out);
            break;
        case OutputFormat::jsonLines: {
            const std::string typed = summary.shape == RunShape::severalTargets || summary.targets.empty()
                                          ? std::string()
                                          : summary.targets.front().target.typed;
            writeSummaryEventLine({typed, clockNanos(CLOCK_REALTIME)}, summary, out);
            break;
        }
    }
    if (!pending.empty()) printResult(pending);
}

// -a or -u: the run's names alone go to standard output.
bool listsReach(const PingSettings& s) { return s.alive || s.unreach; }

// Whether each target got an answer, in the run's order.
std::vector<bool> answeredTargets(const RunSummary& summary) {
    std::vector<bool> answered;
    answered.reserve(summary.targets.size());
    for (const TargetSummary& target : summary.targets) answered.push_back(target.figures.received > 0);
    return answered;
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
    EndpointSettings endpoint{*s.serve, s.allow, s.maxProbes, std::nullopt, {}, {}, std::nullopt};
    if (s.targets.empty() && s.targetFile.empty() && s.prefixes.empty()) return endpoint;
    RunPlan plan = commandPlan(s, {});
    shapePlan(plan, true);
    endpoint.prober = ProberSettings{s.targets, s.targetFile, s.prefixes, familyAsked(s), s.allAddresses, std::move(plan)};
    return endpoint;
}

// How a run ended: its exit status, and whether its output is whole (the summary, or the
// search's finding, was written), so that --output may take the old file's place.
struct RunOutcome {
    int status = exitError;
    bool outputWhole = false;
};

RunOutcome probeAndPrint(const PingSettings& s) {
    // The command line alone decides the shape of the run, so that the same command always
    // prints in the same shape.
    const bool many = isFleetRun(s);
    const auto listed = listedTargets(s.targets, s.targetFile, s.prefixes, targetBudget(s.flows, s.fresh));
    if (!listed) {
        printError(listed.error());
        return {};
    }
    ResolvedTargets resolved = resolveTargets(*listed, familyAsked(s), s.allAddresses);
    for (const UnresolvedTarget& unresolved : resolved.unresolved)
        printError("cannot resolve " + printableHost(unresolved.host) + ": " + unresolved.reason);
    // A plain run ends at a name that does not resolve; a list goes on with the others. A
    // collector still gets its series: the probe failed, and why.
    if (!many && !resolved.unresolved.empty()) {
        if (s.format != OutputFormat::prometheus) return {};
        RunContext context;
        context.unresolved = std::move(resolved.unresolved);
        context.startReal = clockNanos(CLOCK_REALTIME);
        printSummary(summarizeRun(commandPlan(s, {}), {}, context), s);
        return {exitError, true};
    }
    if (resolved.targets.empty() && resolved.unresolved.empty()) {
        printError("no target to probe: the lists given are empty");
        return {};
    }
    for (const RunTarget& target : resolved.targets)
        if (s.size > maxPayloadOf(target.peer.family())) {
            printError(payloadTooLarge(s.size, maxPayloadOf(target.peer.family())) +
                       (many ? " (" + endpointText(target.peer) + ")" : std::string()));
            return {};
        }
    if (s.sourcePort && *s.sourcePort < 1024)
        printError("warning: source port " + std::to_string(*s.sourcePort) +
                   " is below 1024, and echo services do not answer ports below 1024");

    if (s.vcount && resolved.targets.size() * static_cast<std::uint64_t>(s.vcount) > mostVcountRoundTrips) {
        printError("-C " + std::to_string(s.vcount) + " over " + countText(resolved.targets.size(), "target", "targets") +
                   " keeps more than " + std::to_string(mostVcountRoundTrips) + " round trips: ask fewer probes or targets");
        return {};
    }
    RunPlan plan = commandPlan(s, std::move(resolved.targets));
    if (s.mtu) {
        const int status = runPayloadSearch(s, plan);
        return {status, status != exitError};
    }
    RunContext context;
    context.version = RAMBLET_VERSION;
    context.unresolved = std::move(resolved.unresolved);
    context.shape = commandShape(s);
    const bool several = context.shape == RunShape::severalTargets;
    if (!many) context.heading = hostPortText(printableHost(s.targets.front().host), s.targets.front().port);
    RunListening listening = listenTo(s, plan, many, several);
    RunResult result;
    if (!plan.targets.empty()) {
        // A plain run says that it starts only once its socket is open; a list's header comes first.
        std::optional<OpenedRun> run = many ? std::nullopt : opened(plan);
        if (!many && !run) return {};
        catchInterrupt();
        // Taken before the first probe: the JSON says when the measurement began.
        context.startReal = std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
        if (s.format == OutputFormat::text && !listsReach(s)) printResult(headerLine(plan, s, context.shape));
        if (many && !(run = opened(plan))) return {};
        result = runProbes(std::move(*run), eventsOf(listening), interruptStop());
    } else {
        context.startReal = std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    }
    context.fresh = std::move(listening.fresh);
    const RunSummary summary = summarizeRun(std::move(plan), std::move(result), context);
    if (listsReach(s))
        printResult(reachLines(listedNames(summary.targets.plan->targets), answeredTargets(summary), s.alive, s.unreach));
    else
        printSummary(summary, s);
    // fping's -C lines go where fping writes them, beside the usual output.
    if (s.vcount) writeAll(STDERR_FILENO, vcountLines(listedNames(summary.targets.plan->targets), listening.roundTrips));
    if (!context.unresolved.empty()) return {exitError, true};
    return {summary.everyTargetAnswered ? exitAnswered : exitUnanswered, true};
}

// --config-check FILE: the file read as the endpoint reads it, and one line on stderr either way.
int checkConfig(const std::string& path) {
    const auto config = readModuleConfig(path);
    if (!config) {
        printError(config.error());
        return exitError;
    }
    printError(printableHost(path) + " is good: " + configText(*config));
    return exitAnswered;
}

// --serve, with the modules of --config when it is given; a file that is not good stops it here.
int serve(const PingSettings& s) {
    EndpointSettings endpoint = endpointSettings(s);
    if (s.config) {
        auto config = readModuleConfig(*s.config);
        if (!config) {
            printError(config.error());
            return exitError;
        }
        endpoint.modules = std::move(config->modules);
        endpoint.sendLimits = config->limits;
        endpoint.configFile = *s.config;
    }
    return runExporter(endpoint);
}

}  // namespace

int runPing(const PingSettings& s) {
    if (s.configCheck) return checkConfig(*s.configCheck);
    if (s.serve) return serve(s);
    if (s.outputFile.empty()) return probeAndPrint(s).status;
    auto file = PendingFile::create(s.outputFile);
    if (!file) {
        printError("--output: " + file.error());
        return exitError;
    }
    // Whatever the run prints goes to the file, as it would to standard output.
    if (::dup2(file->fd(), STDOUT_FILENO) < 0) {
        printError("--output: cannot write " + printableHost(s.outputFile) + ": " + errnoText(errno));
        return exitError;
    }
    const RunOutcome outcome = probeAndPrint(s);
    // A run that stopped short leaves the old file as it was.
    if (!outcome.outputWhole) return outcome.status;
    if (const auto committed = file->commit(); !committed) {
        printError("--output: " + committed.error());
        return exitError;
    }
    return outcome.status;
}

}  // namespace ramblet
