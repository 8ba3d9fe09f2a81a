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
    const PingTally& tally = exchange.route.tally;
    const std::int64_t start = clockNanos(CLOCK_MONOTONIC);
    const std::int64_t stopAt =
        s.deadline.count() ? saturatingAdd(start, s.deadline.count()) : std::numeric_limits<std::int64_t>::max();
    std::int64_t nextSend = start;
    std::int64_t lastSend = start;
    while (!interrupted()) {
        const std::int64_t now = clockNanos(CLOCK_MONOTONIC);
        if (now >= stopAt) break;
        forgetExpired(exchange.route.tally, now, wait);
        const bool moreToSend = s.count == 0 || tally.nextSequence < static_cast<std::uint64_t>(s.count);
        if (moreToSend && now >= nextSend) {
            sendNextProbe(exchange, static_cast<std::size_t>(s.size));
            drainExchange(exchange, stopAt);  // without waiting: with no pause between probes there is no other chance
            lastSend = now;
            // Keep to the grid, but after a stall start afresh rather than send a burst.
            nextSend = std::max(saturatingAdd(nextSend, s.interval.count()), now);
            continue;
        }
        std::int64_t wakeAt = stopAt;
        if (moreToSend) {
            wakeAt = std::min(wakeAt, nextSend);
        } else {
            if (tally.unanswered == 0) break;
            const std::int64_t waitEnds = saturatingAdd(lastSend, wait);
            if (now >= waitEnds) break;
            wakeAt = std::min(wakeAt, waitEnds);
        }
        if (waitForInput(fd, saturatingSub(wakeAt, now))) drainExchange(exchange, stopAt);
    }
    // What the socket dropped after the last datagram read, or with none read at all.
    if (const auto drops = socketDrops(fd)) noteHostDrops(exchange.route.tally, *drops);
    return {std::move(exchange.route.tally), clockNanos(CLOCK_MONOTONIC) - start};
}

}  // namespace ramblet
