// SPDX-License-Identifier: MIT
#include "eventprinters.hpp"

#include <utility>

#include "clock.hpp"
#include "errnotext.hpp"
#include "icmpwords.hpp"
#include "looplines.hpp"
#include "netaddr.hpp"
#include "pingreport.hpp"
#include "printout.hpp"

namespace ramblet {

namespace {

// A flood's marks instead of lines: what stays on the screen is what went unanswered.
ProbeEvents floodEvents(const LineSink& write) {
    ProbeEvents events;
    // Each send writes one mark, the error mark when the send was refused; no sequence, address or
    // stamp is ever written.
    events.sent = [write](std::uint64_t, int sendError) { write(std::string(sendError ? floodErrorMark : floodSentMark)); };
    events.reply = [write](const ReplyEvent& reply) {
        // Only a reply counted for this run with an answer verdict writes a mark; uncounted
        // replies and other verdicts write nothing.
        if (reply.counted && reply.counted->verdict.kind == ReplyKind::answer) write(std::string(floodAnswerMark));
    };
    events.error = [write](const ErrorEvent&) { write(std::string(floodErrorMark)); };
    return events;
}

}  // namespace

ProbeEvents textEvents(const LineStyle& style, const LineNames& names, const LineSink& sink) {
    const LineSink write = sink ? sink : LineSink(printResult);
    // A flood ignores the names, the -D stamps and -O, since floodEvents takes only the sink.
    if (style.flood) return floodEvents(write);
    // The wall-clock stamp is read once per line, at the moment it is printed, not when the event
    // happened.
    const auto print = [stamped = style.timestamps, write](const std::string& line) {
        write((stamped ? stampText(clockNanos(CLOCK_REALTIME)) : std::string()) + line + "\n");
    };
    // The lambdas below capture these references with [=], which copies the strings themselves, so
    // `names` need not outlive the events.
    const std::string& peer = names.peer;
    const std::string& suffix = names.suffix;
    ProbeEvents events;
    // A successful send prints nothing; only a refused one gets a line, with its errno text.
    events.sent = [=](std::uint64_t sequence, int sendError) {
        if (sendError) print("To " + peer + " seq=" + std::to_string(sequence) + ": " + errnoText(sendError) + suffix);
    };
    events.reply = [=](const ReplyEvent& reply) {
        // A reply that does not match a probe of this run still gets a line, with its size, so it
        // is not dropped from view.
        if (reply.counted)
            print(replyLine(reply.bytes, peer, *reply.counted) + suffix);
        else
            print(std::to_string(reply.bytes) + " bytes from " + peer + ": not a probe of this run" + suffix);
    };
    // The host that sent the message, as ping names it (no port), and what it said.
    const std::string toPeer = names.errorNamesTarget ? " (to " + peer + ")" : std::string();
    events.error = [=](const ErrorEvent& error) {
        // The address that reported the error when it carries one, else the target's own text; the
        // sequence appears only when the quoted packet named a probe.
        const std::string from = error.offender ? ipText(*error.offender) : peer;
        print("From " + from + (error.sequence ? " seq=" + std::to_string(*error.sequence) : std::string()) + ": " +
              errorWords(error.report) + toPeer + suffix);
    };
    const std::string fromPeer = names.unansweredNamesTarget ? " from " + peer : std::string();
    // Without -O the unanswered handler stays empty.
    if (style.reportUnanswered)
        events.unanswered = [=](std::uint64_t sequence) { print(unansweredLine(sequence) + fromPeer + suffix); };
    return events;
}

std::string flowSuffix(const EventFlow& flow, int flows, bool fresh) {
    // A --fresh run always names its flow, even with one flow of each kind.
    if (fresh) return flow.fresh ? " (fresh port)" : " (pinned flow)";
    if (flows < 2) return {};
    // The flow's number stands in when its source port is not known.
    return flow.sourcePort ? " (flow from port " + std::to_string(*flow.sourcePort) + ")"
                           : " (flow " + std::to_string(flow.flow) + ")";
}

ProbeEvents jsonLinesEvents(std::string target, const EventFlow* flow, std::int64_t size) {
    // Every event is stamped as it is handled; `flow` is held only as a pointer.
    const auto now = [target = std::move(target), flow] { return EventStamp{target, clockNanos(CLOCK_REALTIME), flow}; };
    ProbeEvents events;
    events.sent = [now, size](std::uint64_t sequence, int sendError) {
        // Only a sent probe's line carries the size; a refused send carries its errno instead.
        printResult(sendError ? refusedSendEventLine(now(), sequence, sendError) : sentEventLine(now(), sequence, size));
    };
    events.reply = [now](const ReplyEvent& reply) { printResult(replyEventLine(now(), reply)); };
    events.error = [now](const ErrorEvent& error) { printResult(errorEventLine(now(), error)); };
    // Unlike the text lines, JSON always reports unanswered probes.
    events.unanswered = [now](std::uint64_t sequence) { printResult(unansweredEventLine(now(), sequence)); };
    return events;
}

}  // namespace ramblet
