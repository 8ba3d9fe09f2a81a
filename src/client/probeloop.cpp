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

ProbeRunResult runProbes(int fd, const ProbeTarget& target, const PingSettings& s, ProbeEvents events) {
    const std::int64_t wait = s.wait.count();
    Exchange exchange = makeExchange(fd, target, wait, std::move(events));
    PingTally& tally = exchange.route.tally;
    const std::int64_t start = clockNanos(CLOCK_MONOTONIC);
    const std::int64_t stopAt =
        s.deadline.count() ? saturatingAdd(start, s.deadline.count()) : std::numeric_limits<std::int64_t>::max();
    const auto moreToSend = [&] { return s.count == 0 || tally.nextSequence < static_cast<std::uint64_t>(s.count); };
    std::int64_t nextSend = start;
    std::int64_t lastSend = start;
    while (!interrupted()) {
        const std::int64_t now = clockNanos(CLOCK_MONOTONIC);
        if (now >= stopAt) break;
        // Only the count of probes waiting changes: the verdict on a reply still queued goes by the
        // kernel's receive stamp, however late the client reads it.
        expireWaits(tally, now, wait);
        if (moreToSend() && now >= nextSend) {
            sendNextProbe(exchange, static_cast<std::size_t>(s.size));
            drainExchange(exchange, stopAt);  // without waiting: with no pause between probes there is no other chance
            lastSend = now;
            // Keep to the grid, but after a stall start afresh rather than send a burst.
            nextSend = std::max(saturatingAdd(nextSend, s.interval.count()), now);
            continue;
        }
        std::int64_t wakeAt = stopAt;
        if (moreToSend()) {
            wakeAt = std::min(wakeAt, nextSend);
        } else {
            if (tally.waiting == 0) break;
            const std::int64_t waitEnds = saturatingAdd(lastSend, wait);
            if (now >= waitEnds) break;
            wakeAt = std::min(wakeAt, waitEnds);
        }
        if (waitForInput(fd, saturatingSub(wakeAt, now))) drainExchange(exchange, stopAt);
    }
    const std::int64_t stopMono = clockNanos(CLOCK_MONOTONIC);
    drainReceivedBefore(exchange, clockNanos(CLOCK_REALTIME), saturatingAdd(stopMono, finalDrainNanos));
    closeRun(tally, stopMono, wait);
    // What the socket dropped after the last datagram read, or with none read at all.
    if (const auto drops = socketDrops(fd)) noteHostDrops(tally, *drops);
    // Sending ends when the next probe would have been due, or at the stop while more were to go:
    // a grid kept gives the rate asked exactly.
    const std::int64_t sendingEnds = moreToSend() ? std::max(stopMono, nextSend) : nextSend;
    recordPace(tally, {s.interval.count(), sendingEnds - start});
    return {std::move(tally), stopMono - start};
}

}  // namespace ramblet
