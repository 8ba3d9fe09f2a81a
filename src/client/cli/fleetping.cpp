// SPDX-License-Identifier: MIT
#include "fleetping.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "clock.hpp"
#include "errnotext.hpp"
#include "exitstatus.hpp"
#include "familysizes.hpp"
#include "fd.hpp"
#include "fleetrun.hpp"
#include "interrupt.hpp"
#include "jsonlines.hpp"
#include "looplines.hpp"
#include "netaddr.hpp"
#include "pingreport.hpp"
#include "prefixtargets.hpp"
#include "printout.hpp"
#include "prometheustext.hpp"
#include "resolve.hpp"
#include "settingsplan.hpp"
#include "summary.hpp"
#include "summaryjson.hpp"
#include "summarytext.hpp"
#include "targetfile.hpp"
#include "writeall.hpp"

namespace ramblet {

// Ties the upper bound that the --flows option accepts to the number of flows a fleet run can
// carry, so changing one without the other fails the build.
static_assert(mostFlows == maxFleetFlows, "--flows takes what a run takes");

namespace {

// The whole of a file, or of standard input for "-"; the errno when it cannot be read.
std::expected<std::string, int> readWhole(const std::string& path) {
    // Only a named file is owned and closed here; standard input is read through its own
    // descriptor and stays open.
    UniqueFd opened;
    int fd = STDIN_FILENO;
    if (path != "-") {
        opened = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!opened) return std::unexpected(errno);
        fd = opened.get();
    }
    std::string text;
    char buffer[65536];
    // Reads in 64 KiB chunks until read returns 0 at end of file; an interrupted read is retried,
    // and any other error returns its errno and drops the text read so far.
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return text;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errno);
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Every target asked for, in the order: the command line, --file, then each -g prefix.
std::expected<std::vector<PingTarget>, std::string> typedTargets(const PingSettings& s) {
    // Command-line targets come first, then the file's, then each prefix's; duplicates survive
    // here and are dropped only after resolving, by address and port.
    std::vector<PingTarget> targets = s.targets;
    if (!s.targetFile.empty()) {
        // Messages call "-" standard input and show any other path in printable form.
        const std::string shownName = s.targetFile == "-" ? "standard input" : printableHost(s.targetFile);
        const auto text = readWhole(s.targetFile);
        if (!text) return std::unexpected("cannot read " + shownName + ": " + errnoText(text.error()));
        const auto listed = parseTargetLines(*text);
        if (!listed) return std::unexpected(shownName + ": " + listed.error());
        targets.insert(targets.end(), listed->begin(), listed->end());
    }
    for (const std::string& text : s.prefixes) {
        const auto prefix = parseTargetPrefix(text);
        if (!prefix) return std::unexpected("-g " + text + ": " + prefix.error());  // checked when parsed
        const std::vector<PingTarget> expanded = prefixTargets(*prefix);
        targets.insert(targets.end(), expanded.begin(), expanded.end());
    }
    return targets;
}

// Resolves every target; each distinct address and port becomes one target of the plan, the
// names that do not resolve are set apart (and told on stderr).
void resolveInto(const std::vector<PingTarget>& typed, const PingSettings& s, int family, FleetPlan& plan,
                 std::vector<UnresolvedTarget>& unresolved) {
    std::unordered_set<std::string> seen;
    for (const PingTarget& target : typed) {
        const std::string name = hostPortText(target.host, target.port);
        const auto endpoints = resolveHost(target.host, target.port, family);
        // A failed name is kept with its error and the rest are still resolved; runFleetPing later
        // turns any such name into exit status 2.
        if (!endpoints) {
            printError("cannot resolve " + printableHost(target.host) + ": " + endpoints.error());
            unresolved.push_back({name, endpoints.error()});
            continue;
        }
        for (const Endpoint& endpoint : *endpoints) {
            if (seen.insert(endpointText(endpoint)).second) plan.targets.push_back({name, endpoint});
            // Without -m only the first endpoint is looked at; if that one was already seen, the
            // name adds no target.
            if (!s.allAddresses) break;
        }
    }
}

// What the run tells as it goes, target by target and flow by flow, and what the front end keeps of it.
struct Listening {
    // Holds references to the settings and the plan, which must outlive the run; peers, addresses,
    // fresh and flows are indexed by target, and flows[t] by flow.
    const PingSettings& settings;
    const FleetPlan& plan;
    bool several = false;
    std::vector<std::string> peers;  // endpointText of each target
    std::vector<std::string> addresses;
    // Set for a target only under --fresh; the event handlers keep pointers into this vector and
    // into flows, so neither may be resized once runFleet has started.
    std::vector<std::optional<FreshWatch>> fresh;
    std::vector<std::vector<EventFlow>> flows;
};

// Under --fresh, two slots: index 0 is the pinned flow and index 1 the fresh one; otherwise one
// slot per --flows.
std::size_t flowsPerTarget(const PingSettings& s) { return s.fresh ? 2 : static_cast<std::size_t>(s.flows); }

// " (flow from port 40001)", " (pinned flow)", " (fresh port)"; nothing in a run of one flow.
std::string flowSuffix(const PingSettings& s, const EventFlow& flow) {
    if (s.fresh) return flow.fresh ? " (fresh port)" : " (pinned flow)";
    if (s.flows < 2) return {};
    // With --flows 3 and a bound port 40001 this gives " (flow from port 40001)"; without a known
    // port the flow's index is shown.
    return flow.sourcePort ? " (flow from port " + std::to_string(*flow.sourcePort) + ")"
                           : " (flow " + std::to_string(flow.flow) + ")";
}

ProbeEvents textEvents(const Listening& l, std::size_t t, std::size_t f) {
    const PingSettings& s = l.settings;
    // Copied so the handlers, which outlive this call, capture their own strings by value.
    const std::string peer = l.peers[t];
    const std::string suffix = flowSuffix(s, l.flows[t][f]);
    // Only error lines name the target, and only when there are several, because the offender
    // shown may not be the target.
    const std::string toPeer = l.several ? " (to " + peer + ")" : std::string();
    // With -D each line gets a wall-clock stamp taken when it is printed.
    const auto print = [stamped = s.timestamps](const std::string& line) {
        printResult((stamped ? stampText(clockNanos(CLOCK_REALTIME)) : std::string()) + line + "\n");
    };
    ProbeEvents events;
    // Text prints nothing for a send that succeeded; only a send error gets a line.
    events.sent = [=](std::uint64_t sequence, int sendError) {
        if (sendError) print("To " + peer + " seq=" + std::to_string(sequence) + ": " + errnoText(sendError) + suffix);
    };
    // A reply without a counted match is a datagram that fits no probe of this run.
    events.reply = [=](const ReplyEvent& reply) {
        if (reply.counted)
            print(replyLine(reply.bytes, peer, *reply.counted) + suffix);
        else
            print(std::to_string(reply.bytes) + " bytes from " + peer + ": not a probe of this run" + suffix);
    };
    events.error = [=](const ErrorEvent& error) {
        const std::string from = error.offender ? ipText(*error.offender) : peer;
        print("From " + from + (error.sequence ? " seq=" + std::to_string(*error.sequence) : std::string()) + ": " +
              errorWords(error.report) + toPeer + suffix);
    };
    // Silent probes get a line only with -O; otherwise the slot stays empty.
    if (s.reportUnanswered)
        events.unanswered = [=](std::uint64_t sequence) { print(unansweredLine(sequence) + " from " + peer + suffix); };
    return events;
}

// Each event is stamped when it happens, with the typed name and a pointer to the flow, so the
// source port that eventsFor records appears in every line. Unanswered probes are always reported
// here, unlike in text.
ProbeEvents jsonLinesEvents(const Listening& l, std::size_t t, std::size_t f) {
    const EventFlow* flow = &l.flows[t][f];
    const std::string_view typed = l.plan.targets[t].typed;
    const auto now = [typed, flow] { return EventStamp{typed, clockNanos(CLOCK_REALTIME), flow}; };
    ProbeEvents events;
    events.sent = [now, size = l.settings.size](std::uint64_t sequence, int sendError) {
        printResult(sendError ? refusedSendEventLine(now(), sequence, sendError) : sentEventLine(now(), sequence, size));
    };
    events.reply = [now](const ReplyEvent& reply) { printResult(replyEventLine(now(), reply)); };
    events.error = [now](const ErrorEvent& error) { printResult(errorEventLine(now(), error)); };
    events.unanswered = [now](std::uint64_t sequence) { printResult(unansweredEventLine(now(), sequence)); };
    return events;
}

// Chains `after` behind what `events` already does.
template <class... Args>
void also(std::function<void(Args...)>& slot, std::type_identity_t<std::function<void(Args...)>> after) {
    // An empty slot simply takes `after`; otherwise the old handler runs first and `after` second,
    // with the same arguments.
    if (!slot) {
        slot = std::move(after);
        return;
    }
    slot = [first = std::move(slot), after = std::move(after)](Args... args) {
        first(args...);
        after(args...);
    };
}

// runFleet calls this once for each target t and flow f, with the port that flow is bound to.
ProbeEvents eventsFor(Listening& l, std::size_t t, std::size_t f, std::optional<std::uint16_t> sourcePort) {
    const PingSettings& s = l.settings;
    l.flows[t][f].sourcePort = sourcePort;  // bound by now: every line and event of the flow names it
    ProbeEvents events;
    // json and prometheus output, and quiet text, get no per-probe handlers; they still get the
    // fresh-port tally and the running figures below.
    if (s.format == OutputFormat::jsonLines)
        events = jsonLinesEvents(l, t, f);
    else if (s.format == OutputFormat::text && !s.quiet)
        events = textEvents(l, t, f);
    // Kept for the summary whatever the format: the pinned flow against the fresh ports.
    if (l.fresh[t]) {
        FreshWatch* watch = &*l.fresh[t];
        // Flow 0 is the pinned one and flow 1 the fresh one, matching the fresh flag set when the
        // flows were built.
        const bool pinned = f == 0;
        also<const ReplyEvent&>(events.reply, [watch, pinned](const ReplyEvent& reply) {
            // Only counted replies whose verdict is an answer count toward the comparison.
            if (!reply.counted || reply.counted->verdict.kind != ReplyKind::answer) return;
            if (pinned)
                notePinnedAnswer(*watch, reply.counted->match.sequence);
            else
                noteFreshAnswer(*watch);
        });
        also<std::uint64_t>(events.unanswered, [watch, pinned](std::uint64_t sequence) {
            if (pinned)
                notePinnedSilent(*watch, sequence);
            else
                noteFreshSilent(*watch);
        });
    }
    const std::string peer = l.peers[t] + flowSuffix(s, l.flows[t][f]);
    // A request for running figures writes to stderr, naming the target and flow, so the results
    // output stays untouched.
    events.figuresAsked = [peer](const PingTally& tally) { writeAll(STDERR_FILENO, peer + ": " + runningLine(tally)); };
    return events;
}

// Example: two targets, 64 bytes, --flows 2, rate 1000 gives "PING 2 targets: 64 bytes of payload,
// 2 flows each, at most 1000 probes/s". It is called only when plan.targets is not empty.
std::string headerLine(const FleetPlan& plan, const PingSettings& s, bool several) {
    std::string text = "PING ";
    if (several)
        text += std::to_string(plan.targets.size()) + " targets";
    else
        text += printableHost(plan.targets.front().typed) + " (" + endpointText(plan.targets.front().peer) + ")";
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
            // The summary event names the target only for a run of one target; it stays empty for
            // several targets or when none resolved.
            const std::string typed = summary.shape == RunShape::severalTargets || summary.targets.empty()
                                          ? std::string()
                                          : summary.targets.front().target.typed;
            printResult(summaryEventLine({typed, clockNanos(CLOCK_REALTIME)}, summaryJson(summary)));
            break;
        }
    }
}

}  // namespace

int runFleetPing(const PingSettings& s) {
    const SourceKind source = sourceKind(s.source);
    // -4 or an IPv4 source chooses AF_INET, and -6 or an IPv6 source AF_INET6; an interface source
    // leaves any family.
    const int family = s.ipv4Only || source == SourceKind::ipv4   ? AF_INET
                       : s.ipv6Only || source == SourceKind::ipv6 ? AF_INET6
                                                                  : AF_UNSPEC;
    const auto typed = typedTargets(s);
    if (!typed) {
        printError(typed.error());
        return exitError;
    }
    FleetPlan plan;
    // Under --fresh the plan has one flow, while two event slots per target are kept
    // (flowsPerTarget).
    plan.flows = s.fresh ? 1 : s.flows;
    plan.fresh = s.fresh;
    RunContext context;
    context.version = RAMBLET_VERSION;
    resolveInto(*typed, s, family, plan, context.unresolved);
    // Refused only when nothing was typed; if every name failed, the run goes on to an empty
    // summary and exit status 2.
    if (plan.targets.empty() && context.unresolved.empty()) {
        printError("no target to probe: the lists given are empty");
        return exitError;
    }
    // -s accepts sizes up to the IPv6 limit, so each resolved family is checked; the first target
    // that is too large stops the run before any probe.
    for (const RunTarget& target : plan.targets)
        if (s.size > maxPayloadOf(target.peer.family())) {
            printError(payloadTooLarge(s.size, maxPayloadOf(target.peer.family())) + " (" + endpointText(target.peer) + ")");
            return exitError;
        }
    if (s.sourcePort && *s.sourcePort < 1024)
        printError("warning: source port " + std::to_string(*s.sourcePort) +
                   " is below 1024, and echo services do not answer ports below 1024");

    // Unresolved names count too: "a b" where b fails still prints as a run of several targets.
    const bool several = plan.targets.size() + context.unresolved.size() >= 2;
    // A single target has no cap, as a plain run has none.
    plan.rate = plan.targets.size() >= 2 ? static_cast<double>(s.rate) : 0;
    // Its vectors are sized once here, before runFleet, so the pointers the handlers take stay
    // valid.
    Listening listening{s, plan, several, {}, {}, {}, {}};
    for (const RunTarget& target : plan.targets) {
        listening.peers.push_back(endpointText(target.peer));
        listening.addresses.push_back(ipText(target.peer));
    }
    const std::size_t perTarget = flowsPerTarget(s);
    // Each target gets its own FreshWatch.
    listening.fresh.assign(plan.targets.size(), s.fresh ? std::optional<FreshWatch>(FreshWatch{}) : std::nullopt);
    listening.flows.resize(plan.targets.size());
    for (std::size_t t = 0; t < plan.targets.size(); ++t)
        for (std::size_t f = 0; f < perTarget; ++f)
            listening.flows[t].push_back(
                {listening.addresses[t], portOf(plan.targets[t].peer), f, std::nullopt, s.fresh && f == 1});

    // Wall-clock nanoseconds since the epoch, taken before the first probe.
    context.startReal = std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    RunResult result;
    // With no resolved target nothing is probed, and the empty result is still summarized.
    if (!plan.targets.empty()) {
        // The interrupt and figures-request handlers are installed only when there is something to
        // probe.
        catchInterrupt();
        catchFiguresRequest();
        if (s.format == OutputFormat::text) printResult(headerLine(plan, s, several));
        // The callback reaches listening by reference while runFleet runs.
        auto run = runFleet(plan, s, [&listening](std::size_t t, std::size_t f, std::optional<std::uint16_t> port) {
            return eventsFor(listening, t, f, port);
        });
        if (!run) {
            // Without an errno the plan itself was refused, and the step says why.
            printError(run.error().error ? "cannot " + run.error().step + ": " + errnoText(run.error().error)
                                         : run.error().step);
            return exitError;
        }
        result = std::move(*run);
    }
    context.shape = several ? RunShape::severalTargets : RunShape::oneTarget;
    // Moved out only after the run, so the summary sees the final counts; listening must not be
    // used after this.
    context.fresh = std::move(listening.fresh);
    RunPlan shown = planFromSettings(s);
    // The plan shown in the summary takes its settings from the command line and its targets from
    // the resolved list.
    shown.targets = plan.targets;
    const RunSummary summary = summarizeRun(shown, result, context);
    printSummary(summary, s);
    // Any unresolved name gives exit status 2, even when every resolved target answered.
    if (!context.unresolved.empty()) return exitError;
    return summary.everyTargetAnswered ? exitAnswered : exitUnanswered;
}

}  // namespace ramblet
