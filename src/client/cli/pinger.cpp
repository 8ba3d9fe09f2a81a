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
#include "probesocket.hpp"
#include "prometheustext.hpp"
#include "resolve.hpp"
#include "routemtu.hpp"
#include "settingsplan.hpp"
#include "summary.hpp"
#include "summaryjson.hpp"
#include "summarytext.hpp"
#include "writeall.hpp"

namespace ramblet {

namespace {

// A flood's marks instead of lines: what stays on the screen is what went unanswered.
ProbeEvents floodEvents() {
    ProbeEvents events;
    events.sent = [](std::uint64_t, int sendError) {
        printResult(std::string(sendError ? floodErrorMark : floodSentMark));
    };
    events.reply = [](const ReplyEvent& reply) {
        if (reply.counted && reply.counted->verdict.kind == ReplyKind::answer) printResult(std::string(floodAnswerMark));
    };
    events.error = [](const ErrorEvent&) { printResult(std::string(floodErrorMark)); };
    return events;
}

// A line per probe event, as ping prints them, each after the time it is printed under -D.
ProbeEvents textEvents(const std::string& peer, const PingSettings& s) {
    if (s.flood) return floodEvents();
    const auto print = [stamped = s.timestamps](const std::string& line) {
        printResult((stamped ? stampText(clockNanos(CLOCK_REALTIME)) : std::string()) + line + "\n");
    };
    ProbeEvents events;
    events.sent = [peer, print](std::uint64_t sequence, int sendError) {
        if (sendError) print("To " + peer + " seq=" + std::to_string(sequence) + ": " + errnoText(sendError));
    };
    events.reply = [peer, print](const ReplyEvent& reply) {
        if (reply.counted)
            print(replyLine(reply.bytes, peer, *reply.counted));
        else
            print(std::to_string(reply.bytes) + " bytes from " + peer + ": not a probe of this run");
    };
    // The host that sent the message, as ping names it (no port), and what it said.
    events.error = [peer, print](const ErrorEvent& error) {
        const std::string from = error.offender ? ipText(*error.offender) : peer;
        print("From " + from + (error.sequence ? " seq=" + std::to_string(*error.sequence) : std::string()) + ": " +
              errorWords(error.report));
    };
    if (s.reportUnanswered) events.unanswered = [print](std::uint64_t sequence) { print(unansweredLine(sequence)); };
    return events;
}

// A JSON line per probe event, each written as it happens; `target` as typed, as the summary has it.
// Nothing is kept between events: a run of any length writes in the same memory.
ProbeEvents jsonLinesEvents(const std::string& target, const PingSettings& s) {
    const auto now = [target] { return EventStamp{target, clockNanos(CLOCK_REALTIME)}; };
    ProbeEvents events;
    events.sent = [now, size = s.size](std::uint64_t sequence, int sendError) {
        printResult(sendError ? refusedSendEventLine(now(), sequence, sendError) : sentEventLine(now(), sequence, size));
    };
    events.reply = [now](const ReplyEvent& reply) { printResult(replyEventLine(now(), reply)); };
    events.error = [now](const ErrorEvent& error) { printResult(errorEventLine(now(), error)); };
    events.unanswered = [now](std::uint64_t sequence) { printResult(unansweredEventLine(now(), sequence)); };
    return events;
}

// What a probe run tells as it goes: lines in text (unless quiet) and in json-lines, and the
// running figures on SIGQUIT, which from here on asks for them (in any format, on stderr, as ping
// answers it).
ProbeEvents probeRunEvents(const std::string& peer, const std::string& target, const PingSettings& s) {
    ProbeEvents events;
    if (s.format == OutputFormat::jsonLines)
        events = jsonLinesEvents(target, s);
    else if (s.format == OutputFormat::text && !s.quiet)
        events = textEvents(peer, s);
    events.figuresAsked = [](const PingTally& tally) { writeAll(STDERR_FILENO, runningLine(tally)); };
    catchFiguresRequest();
    return events;
}

}  // namespace

int runPing(const PingSettings& s) {
    if (s.serve) return runExporter(s);
    if (isFleetRun(s)) return runFleetPing(s);
    // A source address given with -I decides the family as -4 or -6 would.
    const SourceKind source = sourceKind(s.source);
    const int family = s.ipv4Only || source == SourceKind::ipv4   ? AF_INET
                       : s.ipv6Only || source == SourceKind::ipv6 ? AF_INET6
                                                                  : AF_UNSPEC;
    const PingTarget& typed = s.targets.front();
    const auto endpoints = resolveHost(typed.host, typed.port, family);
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
    const auto socket = openProbeSocket(to, probeSocketSetup(s));
    if (!socket) {
        printError("cannot " + socket.error().step + ": " + errnoText(socket.error().error));
        return exitError;
    }

    catchInterrupt();
    const std::string peer = endpointText(to);
    const std::string target = hostPortText(printableHost(typed.host), typed.port);
    const ProbeTarget probed{to, newStreamId(), static_cast<std::uint8_t>(s.tos.value_or(0))};
    const bool json = s.format == OutputFormat::json;
    const RunTarget runTarget{hostPortText(typed.host, typed.port), to};
    RunPlan plan = planFromSettings(s);
    plan.targets = {runTarget};
    // Taken before the first probe: the JSON says when the measurement began.
    const RunContext context{RunShape::plain, std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1),
                             RAMBLET_VERSION, {}, {}, target};

    if (s.mtu) {
        // Only text and json get here: the search's finding has no place in the other formats.
        if (!json) printResult("MTU search to " + target + " (" + peer + ")\n");
        MtuEvents events;
        if (!json && !s.quiet) events.tried = [&s](const MtuTrial& trial) { printResult(mtuTrialText(trial, s.wait)); };
        const MtuSearchResult search = searchMtu(socket->get(), probed, s.wait, events);
        const MtuFinding& found = search.finding;
        if (json)
            printResult(jsonSummary(summarizeRun(plan, singleTargetResult(runTarget, search.tally, 0), context), found));
        else
            printResult(mtuFindingText(found, to.family(),
                                       {pathMtu(socket->get(), to.family()), outgoingInterfaceMtu(socket->get(), to)}));
        return found.maxPayload && found.limitedBy != MtuLimit::unfinished ? exitAnswered : exitUnanswered;
    }

    if (s.format == OutputFormat::text)
        printResult("PING " + target + " (" + peer + "): " + std::to_string(s.size) + " bytes of payload\n");
    ProbeRunResult run = runProbes(socket->get(), probed, s, probeRunEvents(peer, runTarget.typed, s));
    const RunSummary summary =
        summarizeRun(plan, singleTargetResult(runTarget, std::move(run.tally), run.elapsedNanos), context);
    switch (s.format) {
        case OutputFormat::text: printResult(summaryText(summary, !s.quiet)); break;
        case OutputFormat::json: printResult(jsonSummary(summary)); break;
        case OutputFormat::prometheus: printResult(prometheusText(summary)); break;
        case OutputFormat::jsonLines:
            printResult(summaryEventLine({runTarget.typed, clockNanos(CLOCK_REALTIME)}, summaryJson(summary)));
            break;
    }
    return summary.everyTargetAnswered ? exitAnswered : exitUnanswered;
}

}  // namespace ramblet
