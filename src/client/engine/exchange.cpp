// SPDX-License-Identifier: MIT
#include "exchange.hpp"

#include <algorithm>
#include <cerrno>

#include "clock.hpp"
#include "datagramio.hpp"
#include "endpointkey.hpp"
#include "interrupt.hpp"
#include "probe.hpp"
#include "udpsizes.hpp"

namespace ramblet {

namespace {

// How an exchange's socket is read: only its one target's datagrams count, and the socket's
// drops are the run's, whoever sent the datagram.
SocketReader readerOf(Exchange& exchange) {
    ProbeRoute& route = exchange.route;
    return SocketReader{exchange.fd, &exchange.receive, RouteTable{std::span(&route, 1)}, 0, &route.tally.droppedByHost,
                        &route.tally.socketDropTotal};
}

void takeReply(const SocketReader& reader, const ReceiveSlot& slot, std::int64_t handledMono) {
    const Reception& got = slot.got;
    if (got.dropsSoFar && reader.dropped) addDropsSince(*reader.dropped, *reader.dropTotal, *got.dropsSoFar);
    ProbeRoute* route = routeFor(reader.table, got.source, reader.flow);
    if (!route) {
        if (reader.table.strays) ++*reader.table.strays;  // no target of this socket sent it
        return;
    }
    const std::span<const unsigned char> reply(slot.buffer.data(), got.length);
    ReplyEvent event{got.length, countProbeReply(route->tally, route->target.stream, reply, got.stampReal,
                                                 handledMono, route->wait)};
    // A reply of this run (not a stray) is counted by the mark it arrived with, and its line shows
    // the mark when the path or the echo changed it.
    if (event.counted && got.mark) {
        countReplyMark(route->tally, *got.mark);
        event.counted->mark = ReplyMark{*got.mark, route->target.mark};
    }
    if (route->events.reply) route->events.reply(event);
}

// What the error queue held: how many entries were taken, and the error about the probe whose
// send just failed, when one names it.
struct QueueTaken {
    int taken = 0;
    std::optional<ErrorEvent> refusal;
};

// The probe whose send just failed: its route and number.
struct RefusedProbe {
    const ProbeRoute* route = nullptr;
    std::uint64_t sequence = 0;
};

// Takes what the error queue holds, up to `budget` entries; each is counted in the tally of the
// route it concerns (by the destination the failed datagram had), charged to the probe its quote
// names, and told. An entry about `refusedNow`, the probe whose send just failed, is not counted
// here: it is that refusal's reason, which the caller counts once.
QueueTaken takeQueuedErrors(const SocketReader& reader, int budget, std::optional<RefusedProbe> refusedNow = std::nullopt) {
    QueueTaken result;
    for (; result.taken < budget; ++result.taken) {
        const std::span<unsigned char> quote = reader.room->quote;
        const auto queued = receiveQueuedError(reader.fd, quote);
        if (!queued) break;
        ProbeRoute* route = routeFor(reader.table, queued->destination, reader.flow);
        if (!route) continue;
        const auto quoted = quotedProbeSequence(quote.first(std::min(queued->quotedLength, quote.size())),
                                                route->target.stream);
        if (refusedNow && refusedNow->route == route && quoted == refusedNow->sequence && !queued->fromHere &&
            !result.refusal) {
            result.refusal = ErrorEvent{quoted, queued->report, queued->offender};
            continue;
        }
        const ErrorCharge charge = countQueuedError(route->tally, queued->fromHere, quoted, errorKindOf(queued->report));
        if (charge.counted && route->events.error) route->events.error({charge.sequence, queued->report, queued->offender});
    }
    return result;
}

// Stamps `payload` as probe `sequence` of `stream` and sends it once.
StampedSend stampAndSend(int fd, std::span<unsigned char> payload, std::uint32_t stream, std::uint64_t sequence,
                         const Endpoint* to) {
    StampedSend sent;
    stampProbe(payload, {stream, sequence, 0});
    sent.times.mono = clockNanos(CLOCK_MONOTONIC);
    sent.times.real = clockNanos(CLOCK_REALTIME);
    stampSendTime(payload, sent.times.real);
    if (const auto ok = sendDatagram(fd, payload, to); !ok) sent.error = ok.error();
    return sent;
}

// Whether a failed send may have failed for an earlier datagram: the network's late report waits
// on the socket and fails the next send ("connection refused", or a path's "message too long"
// about a larger probe). A full queue is this send's own.
bool mayBeAnEarlierError(int error) { return error != 0 && error != EAGAIN && error != ENOBUFS; }

int resend(int fd, std::span<const unsigned char> payload, const Endpoint* to) {
    const auto ok = sendDatagram(fd, payload, to);
    return ok ? 0 : ok.error();
}

}  // namespace

ProbeRoute* routeFor(const RouteTable& table, const Endpoint& address, std::size_t flow) {
    if (!table.targetAt) {
        for (ProbeRoute& route : table.routes)
            if (sameEndpoint(address, route.target.peer)) return &route;
        return nullptr;
    }
    const auto key = endpointKey(address);
    if (!key) return nullptr;
    const auto found = table.targetAt->find(*key);
    return found == table.targetAt->end() ? nullptr : &table.routes[found->second * table.flows + flow];
}

StampedSend sendProbe(int fd, std::span<unsigned char> payload, std::uint32_t stream, std::uint64_t sequence,
                      const Endpoint* to) {
    StampedSend sent = stampAndSend(fd, payload, stream, sequence, to);
    // The failed send cleared the earlier error, so only a second refusal is this probe's.
    if (mayBeAnEarlierError(sent.error)) sent.error = resend(fd, payload, to);
    return sent;
}

ReceiveRoom makeReceiveRoom() {
    constexpr std::size_t slotSize = maxDatagramSize + 1;  // one byte more: a longer datagram shows as cut
    ReceiveRoom room;
    room.storage = std::make_unique_for_overwrite<unsigned char[]>(slotSize * (ReceiveRoom::batch + 1));
    for (std::size_t i = 0; i < ReceiveRoom::batch; ++i) room.slots[i].buffer = {room.storage.get() + i * slotSize, slotSize};
    room.quote = {room.storage.get() + ReceiveRoom::batch * slotSize, slotSize};
    return room;
}

Exchange makeExchange(int fd, const ProbeTarget& target, std::int64_t wait, ProbeEvents events) {
    return Exchange{fd, ProbeRoute{target, wait, {}, std::move(events)}, {}, makeReceiveRoom()};
}

ProbeSend sendRouteProbe(const SocketReader& reader, ProbeRoute& route, std::span<unsigned char> payload, bool connected) {
    const std::uint64_t sequence = route.tally.nextSequence;
    const Endpoint* to = connected ? nullptr : &route.target.peer;
    StampedSend sent = stampAndSend(reader.fd, payload, route.target.stream, sequence, to);
    std::optional<ErrorEvent> reason;
    if (mayBeAnEarlierError(sent.error)) {
        // The error queue says whose failure it was: an earlier probe's (its report is taken and
        // counted, and this probe goes again), or this probe's own, as when a firewall on this
        // host rejects it and answers with an ICMP message about it: then that is the reason.
        const RefusedProbe refused{&route, sequence};
        reason = takeQueuedErrors(reader, drainBudget, refused).refusal;
        if (!reason) sent.error = resend(reader.fd, payload, to);
        if (!reason && mayBeAnEarlierError(sent.error)) reason = takeQueuedErrors(reader, drainBudget, refused).refusal;
    }
    if (reason) {
        // One rejection, one error: the refused send and the message about it are the same event.
        sent.error = reason->report.error;
        countRefusedSend(route.tally, sent.error, errorKindOf(reason->report));
        if (route.events.error) route.events.error(*reason);
        return {sequence, sent};
    }
    if (sent.error)
        countRefusedSend(route.tally, sent.error);
    else
        recordSent(route.tally, payload.size(), sent.times.real, sent.times.mono);
    if (route.events.sent) route.events.sent(sequence, sent.error);
    return {sequence, sent};
}

void sendRouteProbes(const SocketReader& reader, std::span<ProbeOrder> orders, bool connected) {
    for (ProbeOrder& order : orders) order.sent = sendRouteProbe(reader, *order.route, order.payload, connected);
}

ProbeSend sendNextProbe(Exchange& exchange, std::size_t size) {
    if (exchange.sendBuffer.size() < size) exchange.sendBuffer.resize(size);
    return sendRouteProbe(readerOf(exchange), exchange.route, std::span(exchange.sendBuffer.data(), size), true);
}

std::optional<CountedReply> countProbeReply(PingTally& tally, std::uint32_t stream, std::span<const unsigned char> reply,
                                            std::optional<std::int64_t> receivedReal, std::int64_t handledMono,
                                            std::int64_t wait) {
    const auto match = matchReply(reply, stream, [&tally](std::uint64_t sequence) { return recallProbe(tally, sequence); });
    const ReplyVerdict verdict = countReply(tally, match, receivedReal, handledMono, wait);
    if (verdict.kind == ReplyKind::stray) return std::nullopt;
    return CountedReply{*match, verdict};
}

void drainSocket(const SocketReader& reader, int budget, std::int64_t stopAt, bool errorsMayWait) {
    const std::span<ReceiveSlot> slots = reader.room->slots;
    while (budget > 0) {
        if (interrupted()) return;
        const auto got = receiveDatagrams(reader.fd, slots.first(std::min(slots.size(), static_cast<std::size_t>(budget))));
        const std::int64_t handled = clockNanos(CLOCK_MONOTONIC);
        if (!got) {
            if (got.error() == EAGAIN && !errorsMayWait) return;
            // An error the network reported waits in the error queue, whatever recv() said.
            budget -= takeQueuedErrors(reader, budget).taken + 1;
            if (got.error() == EAGAIN || got.error() == EINTR) return;
        } else {
            for (std::size_t i = 0; i < *got; ++i) takeReply(reader, slots[i], handled);
            budget -= static_cast<int>(*got);
        }
        if (handled >= stopAt) return;
    }
}

void drainExchange(Exchange& exchange, std::int64_t stopAt) { drainSocket(readerOf(exchange), drainBudget, stopAt); }

void drainSocketReceivedBefore(const SocketReader& reader, std::int64_t stopReal, std::int64_t giveUpMono) {
    // The socket holds what its buffer holds, and replies that came later end the loop; the cap
    // is only a guard against a socket that keeps failing, the clock one against a slow client.
    constexpr int mostTaken = 1 << 20;
    // One at a time: what came after the stop stays unread.
    ReceiveSlot& slot = reader.room->slots.front();
    for (int taken = 0; taken < mostTaken; ++taken) {
        const auto got = receiveDatagrams(reader.fd, std::span(&slot, 1));
        const std::int64_t handled = clockNanos(CLOCK_MONOTONIC);
        if (!got) {
            takeQueuedErrors(reader, drainBudget);
            if (got.error() == EAGAIN) return;
        } else {
            takeReply(reader, slot, handled);
            if (slot.got.stampReal.value_or(clockNanos(CLOCK_REALTIME)) >= stopReal) return;
        }
        if (handled >= giveUpMono) return;
    }
}

}  // namespace ramblet
