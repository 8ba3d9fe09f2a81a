// SPDX-License-Identifier: MIT
#include "runevents.hpp"

#include <unistd.h>

#include <type_traits>
#include <utility>

#include "eventprinters.hpp"
#include "fpinglines.hpp"
#include "interrupt.hpp"
#include "looplines.hpp"
#include "netaddr.hpp"
#include "writeall.hpp"

namespace ramblet {

namespace {

// Chains `after` behind what `slot` already does.
template <class... Args>
void also(std::function<void(Args...)>& slot, std::type_identity_t<std::function<void(Args...)>> after) {
    // An empty slot takes `after` as it is, so a single listener costs no extra call.
    if (!slot) {
        slot = std::move(after);
        return;
    }
    // Both functions move into the new closure, which runs the earlier listener first with the
    // same arguments; chaining A, then B, then C calls them in that order.
    slot = [first = std::move(slot), after = std::move(after)](Args... args) {
        first(args...);
        after(args...);
    };
}

// The pinned flow's answers and silences against the fresh ports', into `watch`.
void watchFresh(ProbeEvents& events, FreshWatch* watch, bool pinned) {
    also<const ReplyEvent&>(events.reply, [watch, pinned](const ReplyEvent& reply) {
        // Only counted replies judged as answers reach the watch; strays, duplicates and late
        // replies leave it unchanged.
        if (!reply.counted || reply.counted->verdict.kind != ReplyKind::answer) return;
        if (pinned)
            notePinnedAnswer(*watch, reply.counted->match.sequence);
        else
            noteFreshAnswer(*watch, reply.counted->match.sequence);
    });
    // Each probe whose wait ran out goes to the pinned or fresh side, by the flow this listener
    // was made for.
    also<std::uint64_t>(events.unanswered, [watch, pinned](std::uint64_t sequence) {
        if (pinned)
            notePinnedSilent(*watch, sequence);
        else
            noteFreshSilent(*watch, sequence);
    });
}

// Each answer's round trip into `trips`, at its probe's place (-C).
void keepRoundTrips(ProbeEvents& events, std::vector<std::int64_t>* trips) {
    also<const ReplyEvent&>(events.reply, [trips](const ReplyEvent& reply) {
        // An answer with no timing leaves its slot at noRoundTrip.
        if (!reply.counted || reply.counted->verdict.kind != ReplyKind::answer || !reply.counted->verdict.timed) return;
        const std::uint64_t sequence = reply.counted->match.sequence;
        // The vector is per target and holds vcount slots, so a sequence at or past that count has
        // no place and is dropped; with -C 5, sequence 7 is ignored.
        if (sequence < trips->size()) (*trips)[sequence] = reply.counted->verdict.roundTrip;
    });
}

ProbeEvents eventsFor(RunListening& l, std::size_t t, std::size_t f, std::optional<std::uint16_t> sourcePort) {
    const PingSettings& s = l.settings;
    // flows[t] holds the flows listenTo made for target t, so f must be below that count.
    EventFlow& flow = l.flows[t][f];
    flow.sourcePort = sourcePort;  // bound by now: every line and event of the flow names it
    const std::string suffix = l.many ? flowSuffix(flow, s.flows, s.fresh) : std::string();
    ProbeEvents events;
    // Only json-lines and verbose text wire printers; with -q, -a or -u, or another format, the
    // events stay empty apart from the keepers below.
    if (s.format == OutputFormat::jsonLines)
        events = jsonLinesEvents(l.plan.targets[t].typed, l.many ? &flow : nullptr, s.size);
    else if (s.format == OutputFormat::text && !s.quiet && !s.alive && !s.unreach)
        events = textEvents({s.flood, s.timestamps, s.reportUnanswered}, {l.peers[t], suffix, l.several, l.many});
    // Kept for the summary whatever the format.
    if (l.fresh[t]) watchFresh(events, &*l.fresh[t], f == 0);
    // roundTrips is filled only with -C, by listenTo.
    if (!l.roundTrips.empty()) keepRoundTrips(events, &l.roundTrips[t]);
    const std::string prefix = l.many ? l.peers[t] + suffix + ": " : std::string();
    // Set in every format; with many flows the line starts with the peer and flow suffix, so a
    // SIGQUIT report says which flow it concerns.
    events.figuresAsked = [prefix](const PingTally& tally) { writeAll(STDERR_FILENO, prefix + runningLine(tally)); };
    return events;
}

}  // namespace

RunListening listenTo(const PingSettings& s, const RunPlan& plan, bool many, bool several) {
    RunListening listening{s, plan, many, several, {}, {}, {}, {}, {}};
    // With --fresh each target has exactly two flows, pinned then fresh, whatever --flows says:
    // --flows 4 --fresh still gives 2.
    const std::size_t perTarget = s.fresh ? 2 : static_cast<std::size_t>(s.flows);
    for (const RunTarget& target : plan.targets) {
        listening.peers.push_back(endpointText(target.peer));
        listening.addresses.push_back(ipText(target.peer));
    }
    // One FreshWatch per target, and only with --fresh; otherwise every entry is empty.
    listening.fresh.assign(plan.targets.size(), s.fresh ? std::optional<FreshWatch>(FreshWatch{}) : std::nullopt);
    listening.flows.resize(plan.targets.size());
    // With -C 3 over two targets this makes two vectors of three noRoundTrip slots.
    if (s.vcount)
        listening.roundTrips.assign(plan.targets.size(),
                                    std::vector<std::int64_t>(static_cast<std::size_t>(s.vcount), noRoundTrip));
    for (std::size_t t = 0; t < plan.targets.size(); ++t)
        for (std::size_t f = 0; f < perTarget; ++f)
            listening.flows[t].push_back({listening.addresses[t], portOf(plan.targets[t].peer), f, std::nullopt, s.fresh && f == 1});
    // The result keeps references to `s` and `plan`, so both must outlive it.
    return listening;
}

EventsFor eventsOf(RunListening& listening) {
    catchFiguresRequest();
    // The returned function holds `listening` by reference, and the listeners it builds keep
    // pointers into its fresh and roundTrips vectors: it must outlive them, and those vectors must
    // not be resized meanwhile.
    return [&listening](std::size_t t, std::size_t f, std::optional<std::uint16_t> port) {
        return eventsFor(listening, t, f, port);
    };
}

}  // namespace ramblet
