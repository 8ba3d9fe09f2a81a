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
    ProbeRoute* route = routeOf(exchange, got.source);
    if (!route) return;  // no target of this exchange sent it
    const std::span<const unsigned char> reply(exchange.receiveBuffer.data(), got.length);
    const ReplyEvent event{got.length, countProbeReply(route->tally, route->target.stream, reply, got.stampReal,
                                                       handledMono, route->wait)};
    if (route->events.reply) route->events.reply(event);
}

// Takes what the error queue holds, up to `budget` entries; each is counted in the tally of the
// target it concerns, charged to the probe its quote names. Returns how many entries it took.
int takeQueuedErrors(Exchange& exchange, int budget) {
    int taken = 0;
    for (; taken < budget; ++taken) {
        const std::span<unsigned char> buffer(exchange.receiveBuffer);
        const auto queued = receiveQueuedError(exchange.fd, buffer);
        if (!queued) break;
        ProbeRoute* route = routeOf(exchange, queued->destination);
        if (!route) continue;
        const auto quoted = quotedProbeSequence(buffer.first(std::min(queued->quotedLength, buffer.size())),
                                                route->target.stream);
        const ErrorCharge charge = countQueuedError(route->tally, queued->fromHere, quoted);
        if (charge.counted && route->events.error) route->events.error(charge.sequence, queued->error);
    }
    return taken;
}

}  // namespace

StampedSend sendProbe(int fd, std::span<unsigned char> payload, std::uint32_t stream, std::uint64_t sequence) {
    StampedSend sent;
    stampProbe(payload, {stream, sequence, 0});
    sent.times.mono = clockNanos(CLOCK_MONOTONIC);
    sent.times.real = clockNanos(CLOCK_REALTIME);
    stampSendTime(payload, sent.times.real);
    auto ok = sendDatagram(fd, payload);
    // "Message too long" too may be the path's late report about an earlier, larger probe; the
    // failed send cleared it, so only a second refusal is the local interface's verdict.
    const bool earlierError = !ok && ok.error() != EAGAIN && ok.error() != ENOBUFS;
    if (earlierError) ok = sendDatagram(fd, payload);
    if (!ok) sent.error = ok.error();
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
    const StampedSend sent = sendProbe(exchange.fd, payload, route.target.stream, sequence);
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
            budget -= takeQueuedErrors(exchange, budget);
            if (got.error() == EAGAIN || got.error() == EINTR) return;
        } else {
            takeReply(exchange, *got, handled);
        }
        if (handled >= stopAt) return;
    }
}

void drainReceivedBefore(Exchange& exchange, std::int64_t stopReal) {
    // The socket holds what its buffer holds, and replies that came later end the loop; the cap
    // is only a guard against a socket that keeps failing.
    constexpr int mostTaken = 1 << 20;
    for (int taken = 0; taken < mostTaken; ++taken) {
        const auto got = receiveDatagram(exchange.fd, exchange.receiveBuffer);
        if (!got) {
            takeQueuedErrors(exchange, drainBudget);
            if (got.error() == EAGAIN) return;
            continue;
        }
        takeReply(exchange, *got, clockNanos(CLOCK_MONOTONIC));
        if (got->stampReal.value_or(clockNanos(CLOCK_REALTIME)) >= stopReal) return;
    }
}

}  // namespace ramblet
