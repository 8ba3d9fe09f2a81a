// SPDX-License-Identifier: MIT
#include "pinger.hpp"

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <string>

#include "clock.hpp"
#include "errnotext.hpp"
#include "exchange.hpp"
#include "errorkinds.hpp"
#include "exitstatus.hpp"
#include "fleetping.hpp"
#include "eventprinters.hpp"
#include "exporter.hpp"
#include "familysizes.hpp"
#include "icmpwords.hpp"
#include "interrupt.hpp"
#include "jsonlines.hpp"
#include "looplines.hpp"
#include "mtusearch.hpp"
#include "netaddr.hpp"
#include "pingreport.hpp"
#include "printout.hpp"
#include "probe.hpp"
#include "probeloop.hpp"
#include "commandplan.hpp"
#include "fd.hpp"
#include "runresult.hpp"
#include "probesocket.hpp"
#include "quote.hpp"
#include "prometheustext.hpp"
#include "resolve.hpp"
#include "routemtu.hpp"
#include "writeall.hpp"

namespace ramblet {

namespace {

// What a probe run tells as it goes: lines in text (unless quiet) and in json-lines, and the
// running figures on SIGQUIT, which from here on asks for them (in any format, on stderr, as ping
// answers it).
ProbeEvents probeRunEvents(const std::string& peer, const std::string& target, const PingSettings& s) {
    ProbeEvents events;
    if (s.format == OutputFormat::jsonLines)
        events = jsonLinesEvents(target, nullptr, s.size);
    else if (s.format == OutputFormat::text && !s.quiet)
        events = textEvents({s.flood, s.timestamps, s.reportUnanswered}, {peer, {}, false, false});
    events.figuresAsked = [](const PingTally& tally) { writeAll(STDERR_FILENO, runningLine(tally)); };
    catchFiguresRequest();
    return events;
}

}  // namespace

int runPing(const PingSettings& s) {
    if (s.serve) return runExporter({*s.serve, s.allow, s.maxProbes});
    if (isFleetRun(s)) return runFleetPing(s);
    const PingTarget& typed = s.targets.front();
    const auto endpoints = resolveHost(typed.host, typed.port, familyAsked(s));
    if (!endpoints) {
        printError("cannot resolve " + printableHost(typed.host) + ": " + endpoints.error());
        return exitError;
    }
    const Endpoint& to = endpoints->front();
    if (s.size > maxPayloadOf(to.family())) {
        printError(payloadTooLarge(s.size, maxPayloadOf(to.family())));
        return exitError;
    }
    if (s.sourcePort && *s.sourcePort < 1024)
        printError("warning: source port " + std::to_string(*s.sourcePort) +
                   " is below 1024, and echo services do not answer ports below 1024");
    const RunPlan plan = commandPlan(s, {RunTarget{hostPortText(typed.host, typed.port), to}});
    // A run opens its sockets before it says that it starts.
    const auto socket = s.mtu ? openProbeSocket(to, commandSocketSetup(s)) : std::expected<UniqueFd, Failure>(UniqueFd());
    auto opened = s.mtu ? std::expected<OpenedRun, Failure>(nullptr) : openRun(plan);
    if (!socket || !opened) {
        printError(failureText(!socket ? socket.error() : opened.error()));
        return exitError;
    }

    catchInterrupt();
    const std::string peer = endpointText(to);
    const std::string target = hostPortText(printableHost(typed.host), typed.port);
    const ProbeTarget probed{to, newStreamId(), static_cast<std::uint8_t>(s.tos.value_or(0))};
    const bool json = s.format == OutputFormat::json;
    // Taken before the first probe: the JSON says when the measurement began.
    const RunFacts facts{hostPortText(typed.host, typed.port), ipText(to), portOf(to),
                         std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1), s,
                         RAMBLET_VERSION};

    if (s.mtu) {
        // Only text and json get here: the search's finding has no place in the other formats.
        if (!json) printResult("MTU search to " + target + " (" + peer + ")\n");
        MtuEvents events;
        if (!json && !s.quiet) events.tried = [&s](const MtuTrial& trial) { printResult(mtuTrialText(trial, s.wait)); };
        const MtuSearchResult search = searchMtu(socket->get(), probed, s.wait, events);
        const MtuFinding& found = search.finding;
        if (json)
            printResult(jsonSummary(search.tally, facts, found));
        else
            printResult(mtuFindingText(found, to.family(),
                                       {pathMtu(socket->get(), to.family()), outgoingInterfaceMtu(socket->get(), to)}));
        return found.maxPayload && found.limitedBy != MtuLimit::unfinished ? exitAnswered : exitUnanswered;
    }

    if (s.format == OutputFormat::text)
        printResult("PING " + target + " (" + peer + "): " + std::to_string(s.size) + " bytes of payload\n");
    const auto events = [&](std::size_t, std::size_t, std::optional<std::uint16_t>) {
        return probeRunEvents(peer, facts.target, s);
    };
    const RunResult result = runProbes(std::move(*opened), events, interruptStop());
    const PingTally& tally = result.targets.front().flows.front().tally;
    switch (s.format) {
        case OutputFormat::text: printResult(summaryText(target, tally, result.elapsedNanos, !s.quiet)); break;
        case OutputFormat::json: printResult(jsonSummary(tally, facts)); break;
        case OutputFormat::prometheus:
            printResult(prometheusText(
                {{flowMetrics({facts.target, facts.address, facts.port, std::nullopt, {}}, tally, tally.errorsByKind)}, std::nullopt}));
            break;
        case OutputFormat::jsonLines:
            printResult(summaryEventLine({facts.target, clockNanos(CLOCK_REALTIME)}, jsonSummary(tally, facts)));
            break;
    }
    // With a count and a deadline, as ping: the count must come back by the deadline.
    const bool countMissed = s.count && s.deadline.count() && tally.received < static_cast<std::uint64_t>(s.count);
    return tally.received && !countMissed ? exitAnswered : exitUnanswered;
}

}  // namespace ramblet
