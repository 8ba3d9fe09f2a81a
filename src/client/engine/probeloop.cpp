// SPDX-License-Identifier: MIT
#include "probeloop.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "clock.hpp"
#include "datagramio.hpp"
#include "interrupt.hpp"
#include "saturating.hpp"
#include "waitinput.hpp"

namespace ramblet {

bool pacedByReplies(const PingSettings& s) { return s.flood && s.interval.count() == 0; }

ProbeRunResult runProbes(int fd, const ProbeTarget& target, const PingSettings& s, ProbeEvents events) {
    const std::int64_t wait = s.wait.count();
    const bool byReplies = pacedByReplies(s);
    const std::int64_t interval = byReplies ? floodFallbackNanos : s.interval.count();
    Exchange exchange = makeExchange(fd, target, wait, std::move(events));
    PingTally& tally = exchange.route.tally;
    const ProbeEvents& told = exchange.route.events;
    const std::int64_t start = clockNanos(CLOCK_MONOTONIC);
    const std::int64_t stopAt =
        s.deadline.count() ? saturatingAdd(start, s.deadline.count()) : std::numeric_limits<std::int64_t>::max();
    const auto moreToSend = [&] { return s.count == 0 || tally.nextSequence < static_cast<std::uint64_t>(s.count); };
    const auto preloading = [&] { return tally.nextSequence < static_cast<std::uint64_t>(std::max<std::int64_t>(s.preload, 0)); };
    std::int64_t nextSend = start;
    std::int64_t lastSend = start;
    // The probe whose reply a flood waits for, while it waits.
    bool awaitingReply = false;
    std::uint64_t lastSent = 0;
    while (!interrupted()) {
        const std::int64_t now = clockNanos(CLOCK_MONOTONIC);
        if (now >= stopAt) break;
        // Only the count of probes waiting changes: the verdict on a reply still queued goes by the
        // kernel's receive stamp, however late the client reads it.
        expireWaits(tally, now, wait, told.unanswered);
        if (takeFiguresRequest() && told.figuresAsked) told.figuresAsked(tally);
        if (byReplies && awaitingReply) {
            // The reply to the last probe is in: the next goes now rather than at the fallback.
            const SentProbe* probe = rememberedProbe(tally, lastSent);
            if (probe && probe->replied) nextSend = std::min(nextSend, now), awaitingReply = false;
        }
        if (moreToSend() && now >= nextSend) {
            const ProbeSend sent = sendNextProbe(exchange, static_cast<std::size_t>(s.size));
            awaitingReply = sent.send.error == 0;
            lastSent = sent.sequence;
            drainExchange(exchange, stopAt);  // without waiting: with no pause between probes there is no other chance
            lastSend = sent.send.times.mono;
            // A preload goes at once; after it, keep to the grid, but after a stall start afresh
            // rather than send a burst.
            nextSend = preloading() ? now : std::max(saturatingAdd(nextSend, interval), now);
            continue;
        }
        std::int64_t wakeAt = stopAt;
        if (moreToSend()) {
            wakeAt = std::min(wakeAt, nextSend);
        } else {
            if (tally.waiting == 0) break;
            // Just past the last probe's wait, so that it counts as run out, not as cut short.
            const std::int64_t waitEnds = saturatingAdd(lastSend, saturatingAdd(wait, 1));
            if (now >= waitEnds) break;
            wakeAt = std::min(wakeAt, waitEnds);
        }
        // Told as it happens, not at the next send: wake when the oldest wait runs out.
        if (told.unanswered)
            if (const auto ends = nextWaitEnd(tally, wait)) wakeAt = std::min(wakeAt, saturatingAdd(*ends, 1));
        if (waitForInput(fd, saturatingSub(wakeAt, now))) drainExchange(exchange, stopAt);
    }
    const std::int64_t stopMono = clockNanos(CLOCK_MONOTONIC);
    drainReceivedBefore(exchange, clockNanos(CLOCK_REALTIME), saturatingAdd(stopMono, finalDrainNanos));
    expireWaits(tally, stopMono, wait, told.unanswered);
    closeRun(tally, stopMono, wait);
    // What the socket dropped after the last datagram read, or with none read at all.
    if (const auto drops = socketDrops(fd)) noteHostDrops(tally, *drops);
    // Sending ends when the next probe would have been due, or at the stop while more were to go:
    // a grid kept gives the rate asked exactly. A flood paced by its replies asks no rate, nor
    // does a preload, whose burst no rate describes.
    const std::int64_t sendingEnds = moreToSend() ? std::max(stopMono, nextSend) : nextSend;
    const bool ratelessStart = byReplies || s.preload > 1;
    recordPace(tally, {ratelessStart ? 0 : s.interval.count(), sendingEnds - start});
    return {std::move(tally), stopMono - start};
}

}  // namespace ramblet
