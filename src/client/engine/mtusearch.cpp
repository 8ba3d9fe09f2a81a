// SPDX-License-Identifier: MIT
#include "mtusearch.hpp"

#include <cerrno>
#include <optional>
#include <utility>

#include "clock.hpp"
#include "datagramio.hpp"
#include "familysizes.hpp"
#include "interrupt.hpp"
#include "probe.hpp"
#include "routemtu.hpp"
#include "saturating.hpp"
#include "waitinput.hpp"

namespace ramblet {

namespace {

using Outcome = MtuTrial::Outcome;

struct MtuSearch {
    std::chrono::nanoseconds wait;
    const MtuEvents& events;
    Exchange exchange;
    std::int64_t size = 0;               // the size now tried
    std::uint64_t awaited = 0;           // the probe that tries it
    std::optional<MtuTrial> verdict;     // the first reply or error that concerns that probe
};

Outcome report(const MtuSearch& search, MtuTrial trial) {
    if (search.events.tried) search.events.tried(trial);
    return trial.outcome;
}

// Listens to the exchange for the verdict on the probe awaited: a reply that answers it in time,
// or an error about it. Everything else is only counted.
ProbeEvents verdictEvents(MtuSearch& search) {
    ProbeEvents events;
    events.reply = [&search](const ReplyEvent& reply) {
        if (search.verdict || !reply.counted) return;
        const CountedReply& counted = *reply.counted;
        if (counted.match.sequence != search.awaited || counted.verdict.kind != ReplyKind::answer) return;
        if (counted.match.exact())
            search.verdict = MtuTrial{search.size, Outcome::fits, counted.verdict.roundTrip, 0, 0, 0};
        else
            search.verdict = MtuTrial{search.size, Outcome::changed, counted.verdict.roundTrip, 0, reply.bytes,
                                      counted.match.differing};
    };
    events.error = [&search](const ErrorEvent& error) {
        if (search.verdict || error.sequence != search.awaited) return;
        const int code = error.report.error;
        search.verdict = MtuTrial{search.size, code == EMSGSIZE ? Outcome::tooLongOnPath : Outcome::failed, 0, code, 0, 0};
    };
    return events;
}

// Sends one probe of `size` bytes and waits for the verdict on it.
Outcome tryOnce(MtuSearch& search, std::int64_t size) {
    search.size = size;
    search.verdict.reset();
    // Awaited before it leaves: a report about an earlier probe, taken while sending, is not this
    // size's verdict.
    search.awaited = search.exchange.route.tally.nextSequence;
    const ProbeSend sent = sendNextProbe(search.exchange, static_cast<std::size_t>(size));
    if (sent.send.error == EMSGSIZE) return report(search, {size, Outcome::tooLongHere, 0, 0, 0, 0});
    if (sent.send.error) return report(search, {size, Outcome::failed, 0, sent.send.error, 0, 0});

    const std::int64_t waitEnds = saturatingAdd(sent.send.times.mono, search.wait.count());
    for (std::int64_t now = sent.send.times.mono; now < waitEnds && !interrupted(); now = clockNanos(CLOCK_MONOTONIC)) {
        if (!waitForInput(search.exchange.fd, waitEnds - now)) continue;
        drainExchange(search.exchange, waitEnds);
        if (search.verdict) return report(search, *search.verdict);
    }
    if (interrupted()) return Outcome::failed;
    return report(search, {size, Outcome::silent, 0, 0, 0, 0});
}

// Silence may be plain loss: a size counts as too big for the path only when it gets none twice.
// An error is no verdict: the size is tried again after a pause, a few times.
Outcome tryPayload(MtuSearch& search, std::int64_t size) {
    int silences = 0, failures = 0;
    while (!interrupted()) {
        const Outcome outcome = tryOnce(search, size);
        if (outcome == Outcome::silent && ++silences < 2) continue;
        if (outcome != Outcome::failed) return outcome;
        if (++failures > mtuErrorRetries) break;
        pauseUnlessInterrupted(search.wait.count());
    }
    return Outcome::failed;
}

MtuLimit limitOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::tooLongHere: return MtuLimit::interface;
        case Outcome::changed: return MtuLimit::responder;
        case Outcome::failed: return MtuLimit::unfinished;
        default: return MtuLimit::path;
    }
}

// The tally as the search ends, with the datagrams the socket dropped since its last reading.
PingTally finishedTally(MtuSearch& search) {
    if (const auto drops = socketDrops(search.exchange.fd)) noteHostDrops(search.exchange.route.tally, *drops);
    return std::move(search.exchange.route.tally);
}

}  // namespace

MtuSearchResult searchMtu(int fd, const ProbeTarget& target, std::chrono::nanoseconds wait, const MtuEvents& events) {
    MtuSearch search{wait, events, {}, 0, 0, std::nullopt};
    // The exchange tells the search of its probes; the search stays where it is until it returns.
    search.exchange = makeExchange(fd, target, wait.count(), verdictEvents(search));
    const int family = target.peer.family();
    const std::int64_t largest = maxPayloadOf(family);
    const std::int64_t headers = headerBytesOf(family);

    MtuFinding found;
    const std::int64_t smallest = static_cast<std::int64_t>(probeHeaderSize);
    if (const Outcome first = tryPayload(search, smallest); first != Outcome::fits) {
        found.limitedBy = limitOf(first);
        return {found, finishedTally(search)};
    }
    std::int64_t good = smallest;    // the largest size known to fit
    std::int64_t bad = largest + 1;  // the smallest size known not to
    found.limitedBy = MtuLimit::protocol;
    bool givenUp = false;

    const auto consider = [&](std::int64_t size) {
        if (size <= good || size >= bad || interrupted() || givenUp) return;
        const Outcome outcome = tryPayload(search, size);
        if (outcome == Outcome::fits) {
            good = size;
        } else if (outcome == Outcome::failed) {
            givenUp = true;
        } else {
            bad = size;
            found.limitedBy = limitOf(outcome);
        }
    };
    // The path MTU the kernel knows is the likely answer: try it and one byte more before bisecting.
    if (const auto mtu = pathMtu(fd, family); mtu && *mtu - headers > smallest) {
        consider(std::min<std::int64_t>(*mtu - headers, largest));
        consider(std::min<std::int64_t>(*mtu - headers + 1, largest));
    }
    consider(largest);
    while (bad - good > 1 && !interrupted() && !givenUp) consider(good + (bad - good) / 2);
    found.maxPayload = good;
    if (bad - good > 1) found.limitedBy = MtuLimit::unfinished;
    return {found, finishedTally(search)};
}

}  // namespace ramblet
