// SPDX-License-Identifier: MIT
#include "pinger.hpp"

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <string>

#include "errnotext.hpp"
#include "exchange.hpp"
#include "exitstatus.hpp"
#include "familysizes.hpp"
#include "icmpwords.hpp"
#include "interrupt.hpp"
#include "mtusearch.hpp"
#include "netaddr.hpp"
#include "pingreport.hpp"
#include "probe.hpp"
#include "probeloop.hpp"
#include "probesocket.hpp"
#include "resolve.hpp"
#include "routemtu.hpp"
#include "writeall.hpp"

namespace ramblet {

namespace {

// Output that cannot be written ends the run at once: a closed pipe by SIGPIPE, as it ends ping,
// anything else (a full disk, a closed descriptor) with one line on stderr and status 2. A run
// whose figures nobody can read is no measurement.
void printResult(const std::string& text) {
    if (writeAll(STDOUT_FILENO, text)) return;
    const int error = errno;
    writeAll(STDERR_FILENO, "ramblet-ping: cannot write to standard output: " + errnoText(error) + "\n");
    ::_exit(exitError);
}
void printError(const std::string& text) { writeAll(STDERR_FILENO, "ramblet-ping: " + text + "\n"); }

// A line per probe event, as ping prints them.
ProbeEvents textEvents(const std::string& peer) {
    ProbeEvents events;
    events.sent = [peer](std::uint64_t sequence, int sendError) {
        if (sendError)
            printResult("To " + peer + " seq=" + std::to_string(sequence) + ": " + errnoText(sendError) + "\n");
    };
    events.reply = [peer](const ReplyEvent& reply) {
        if (reply.counted)
            printResult(replyLine(reply.bytes, peer, *reply.counted) + "\n");
        else
            printResult(std::to_string(reply.bytes) + " bytes from " + peer + ": not a probe of this run\n");
    };
    // The host that sent the message, as ping names it (no port), and what it said.
    events.error = [peer](const ErrorEvent& error) {
        const std::string from = error.offender ? ipText(*error.offender) : peer;
        printResult("From " + from + (error.sequence ? " seq=" + std::to_string(*error.sequence) : std::string()) +
                    ": " + errorWords(error.report) + "\n");
    };
    return events;
}

}  // namespace

int runPing(const PingSettings& s) {
    const int family = s.ipv4Only ? AF_INET : s.ipv6Only ? AF_INET6 : AF_UNSPEC;
    const auto endpoints = resolveHost(s.target.host, s.target.port, family);
    if (!endpoints) {
        printError("cannot resolve " + printableHost(s.target.host) + ": " + endpoints.error());
        return exitError;
    }
    const Endpoint& to = endpoints->front();
    if (s.size > maxPayloadOf(to.family())) {
        printError(payloadTooLarge(s.size, maxPayloadOf(to.family())));
        return exitError;
    }
    const auto socket = openProbeSocket(to, s.mtu);
    if (!socket) {
        printError("cannot open a socket to " + endpointText(to) + ": " + errnoText(socket.error()));
        return exitError;
    }

    catchInterrupt();
    const std::string peer = endpointText(to);
    const std::string target = hostPortText(printableHost(s.target.host), s.target.port);
    const ProbeTarget probed{to, newStreamId()};
    const bool perReply = !s.quiet && !s.json;
    // Taken before the first probe: the JSON says when the measurement began.
    const RunFacts facts{hostPortText(s.target.host, s.target.port), ipText(to), portOf(to),
                         std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1), s,
                         RAMBLET_VERSION};

    if (s.mtu) {
        if (!s.json) printResult("MTU search to " + target + " (" + peer + ")\n");
        MtuEvents events;
        if (perReply) events.tried = [&s](const MtuTrial& trial) { printResult(mtuTrialText(trial, s.wait)); };
        const MtuSearchResult search = searchMtu(socket->get(), probed, s.wait, events);
        const MtuFinding& found = search.finding;
        if (s.json)
            printResult(jsonSummary(search.tally, facts, found));
        else
            printResult(mtuFindingText(found, to.family(),
                                       {pathMtu(socket->get(), to.family()), outgoingInterfaceMtu(socket->get(), to)}));
        return found.maxPayload && found.limitedBy != MtuLimit::unfinished ? exitAnswered : exitUnanswered;
    }

    if (!s.json) printResult("PING " + target + " (" + peer + "): " + std::to_string(s.size) + " bytes of payload\n");
    const ProbeRunResult run = runProbes(socket->get(), probed, s, perReply ? textEvents(peer) : ProbeEvents{});
    if (s.json)
        printResult(jsonSummary(run.tally, facts));
    else
        printResult(summaryText(target, run.tally, run.elapsedNanos, !s.quiet));
    // With a count and a deadline, as ping: the count must come back by the deadline.
    const bool countMissed = s.count && s.deadline.count() && run.tally.received < static_cast<std::uint64_t>(s.count);
    return run.tally.received && !countMissed ? exitAnswered : exitUnanswered;
}

}  // namespace ramblet
