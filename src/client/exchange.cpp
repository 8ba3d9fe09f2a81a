// SPDX-License-Identifier: MIT
#include "exchange.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clock.hpp"
#include "datagramio.hpp"
#include "interrupt.hpp"
#include "probe.hpp"
#include "udpsizes.hpp"

namespace ramblet {

namespace {

// The same address and port. A zone or flow label the kernel fills in is no part of it.
bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
    if (a.family() != b.family()) return false;
    if (a.family() == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.family() == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
        return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

// The route of the target at `address`: whose replies come from there and whose errors name it.
ProbeRoute* routeOf(Exchange& exchange, const Endpoint& address) {
    return sameEndpoint(address, exchange.route.target.peer) ? &exchange.route : nullptr;
}

void takeReply(Exchange& exchange, const Reception& got, std::int64_t handledMono) {
    // The socket's drops are the run's, whoever sent this datagram.
    if (got.dropsSoFar) noteHostDrops(exchange.route.tally, *got.dropsSoFar);
    ProbeRoute* route = routeOf(exchange, got.source);
    if (!route) return;  // no target of this exchange sent it
    const std::span<const unsigned char> reply(exchange.receiveBuffer.data(), got.length);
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

// Takes what the error queue holds, up to `budget` entries; each is counted in the tally of the
// target it concerns, charged to the probe its quote names, and told. An entry about `refusedNow`,
// the probe whose send just failed, is not counted here: it is that refusal's reason, which the
// caller counts once.
QueueTaken takeQueuedErrors(Exchange& exchange, int budget, std::optional<std::uint64_t> refusedNow = std::nullopt) {
    QueueTaken result;
    for (; result.taken < budget; ++result.taken) {
        const std::span<unsigned char> buffer(exchange.receiveBuffer);
        const auto queued = receiveQueuedError(exchange.fd, buffer);
        if (!queued) break;
        ProbeRoute* route = routeOf(exchange, queued->destination);
        if (!route) continue;
        const auto quoted = quotedProbeSequence(buffer.first(std::min(queued->quotedLength, buffer.size())),
                                                route->target.stream);
        if (refusedNow && quoted == refusedNow && !queued->fromHere && !result.refusal) {
            result.refusal = ErrorEvent{quoted, queued->report, queued->offender};
            continue;
        }
        const ErrorCharge charge = countQueuedError(route->tally, queued->fromHere, quoted);
        if (charge.counted && route->events.error) route->events.error({charge.sequence, queued->report, queued->offender});
    }
    return result;
}

// Stamps `payload` as probe `sequence` of `stream` and sends it once.
StampedSend stampAndSend(int fd, std::span<unsigned char> payload, std::uint32_t stream, std::uint64_t sequence) {
    StampedSend sent;
    stampProbe(payload, {stream, sequence, 0});
    sent.times.mono = clockNanos(CLOCK_MONOTONIC);
    sent.times.real = clockNanos(CLOCK_REALTIME);
    stampSendTime(payload, sent.times.real);
    if (const auto ok = sendDatagram(fd, payload); !ok) sent.error = ok.error();
    return sent;
}

// Whether a failed send may have failed for an earlier datagram: the network's late report waits
// on the socket and fails the next send ("connection refused", or a path's "message too long"
// about a larger probe). A full queue is this send's own.
bool mayBeAnEarlierError(int error) { return error != 0 && error != EAGAIN && error != ENOBUFS; }

int resend(int fd, std::span<const unsigned char> payload) {
    const auto ok = sendDatagram(fd, payload);
    return ok ? 0 : ok.error();
}

}  // namespace

StampedSend sendProbe(int fd, std::span<unsigned char> payload, std::uint32_t stream, std::uint64_t sequence) {
    StampedSend sent = stampAndSend(fd, payload, stream, sequence);
    // The failed send cleared the earlier error, so only a second refusal is this probe's.
    if (mayBeAnEarlierError(sent.error)) sent.error = resend(fd, payload);
    return sent;
}

Exchange makeExchange(int fd, const ProbeTarget& target, std::int64_t wait, ProbeEvents events) {
    return Exchange{fd, ProbeRoute{target, wait, {}, std::move(events)}, {}, std::vector<unsigned char>(maxDatagramSize + 1)};
}

ProbeSend sendNextProbe(Exchange& exchange, std::size_t size) {
    ProbeRoute& route = exchange.route;
    const std::uint64_t sequence = route.tally.nextSequence;
    if (exchange.sendBuffer.size() < size) exchange.sendBuffer.resize(size);
    const std::span<unsigned char> payload(exchange.sendBuffer.data(), size);
    StampedSend sent = stampAndSend(exchange.fd, payload, route.target.stream, sequence);
    std::optional<ErrorEvent> reason;
    if (mayBeAnEarlierError(sent.error)) {
        // The error queue says whose failure it was: an earlier probe's (its report is taken and
        // counted, and this probe goes again), or this probe's own, as when a firewall on this
        // host rejects it and answers with an ICMP message about it: then that is the reason.
        reason = takeQueuedErrors(exchange, drainBudget, sequence).refusal;
        if (!reason) sent.error = resend(exchange.fd, payload);
        if (!reason && mayBeAnEarlierError(sent.error)) reason = takeQueuedErrors(exchange, drainBudget, sequence).refusal;
    }
    if (reason) {
        // One rejection, one error: the refused send and the message about it are the same event.
        sent.error = reason->report.error;
        countRefusedSend(route.tally, sent.error);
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

std::optional<CountedReply> countProbeReply(PingTally& tally, std::uint32_t stream, std::span<const unsigned char> reply,
                                            std::optional<std::int64_t> receivedReal, std::int64_t handledMono,
                                            std::int64_t wait) {
    const auto match = matchReply(reply, stream, [&tally](std::uint64_t sequence) { return recallProbe(tally, sequence); });
    const ReplyVerdict verdict = countReply(tally, match, receivedReal, handledMono, wait);
    if (verdict.kind == ReplyKind::stray) return std::nullopt;
    return CountedReply{*match, verdict};
}

void drainExchange(Exchange& exchange, std::int64_t stopAt) {
    for (int budget = drainBudget; budget > 0; --budget) {
        if (interrupted()) return;
        const auto got = receiveDatagram(exchange.fd, exchange.receiveBuffer);
        const std::int64_t handled = clockNanos(CLOCK_MONOTONIC);
        if (!got) {
            // An error the network reported waits in the error queue, whatever recv() said.
            budget -= takeQueuedErrors(exchange, budget).taken;
            if (got.error() == EAGAIN || got.error() == EINTR) return;
        } else {
            takeReply(exchange, *got, handled);
        }
        if (handled >= stopAt) return;
    }
}

void drainReceivedBefore(Exchange& exchange, std::int64_t stopReal, std::int64_t giveUpMono) {
    // The socket holds what its buffer holds, and replies that came later end the loop; the cap
    // is only a guard against a socket that keeps failing, the clock one against a slow client.
    constexpr int mostTaken = 1 << 20;
    for (int taken = 0; taken < mostTaken; ++taken) {
        const auto got = receiveDatagram(exchange.fd, exchange.receiveBuffer);
        const std::int64_t handled = clockNanos(CLOCK_MONOTONIC);
        if (!got) {
            takeQueuedErrors(exchange, drainBudget);
            if (got.error() == EAGAIN) return;
        } else {
            takeReply(exchange, *got, handled);
            if (got->stampReal.value_or(clockNanos(CLOCK_REALTIME)) >= stopReal) return;
        }
        if (handled >= giveUpMono) return;
    }
}

}  // namespace ramblet
