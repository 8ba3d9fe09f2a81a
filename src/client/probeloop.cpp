// SPDX-License-Identifier: MIT
#include "probeloop.hpp"

#include <cerrno>
#include <limits>
#include <vector>

#include "clock.hpp"
#include "interrupt.hpp"
#include "queuederrors.hpp"
#include "saturating.hpp"
#include "udpsizes.hpp"
#include "waitinput.hpp"

namespace ramblet {

namespace {

struct ProbeRun {
    const PingSettings& settings;
    int fd;
    std::uint32_t stream;
    const ProbeEvents& events;
    PingTally tally;
    std::vector<unsigned char> sendBuffer, receiveBuffer;
};

// A full queue (EAGAIN, ENOBUFS) is no probe: the same sequence number goes at the next tick.
// Any other refusal uses the number up, so that a send that can never succeed still ends a
// counted run; neither is transmitted.
void sendNextProbe(ProbeRun& run) {
    const std::uint64_t sequence = run.tally.nextSequence;
    const StampedSend sent = sendProbe(run.fd, run.sendBuffer, run.stream, sequence);
    if (!sent.error) {
        recordSent(run.tally, run.sendBuffer.size(), sent.times.real, sent.times.mono);
    } else {
        ++run.tally.errors;
        if (sent.error != EAGAIN && sent.error != ENOBUFS) ++run.tally.nextSequence;
    }
    if (run.events.sent) run.events.sent(sequence, sent.error);
}

void reportError(const ProbeRun& run, std::optional<std::uint64_t> sequence, int error) {
    if (run.events.error) run.events.error(sequence, error);
}

// Takes replies and errors until the socket has none, the budget is spent, the deadline has
// come or Ctrl-C.
void takeReplies(ProbeRun& run, std::int64_t stopAt) {
    for (int budget = drainBudget; budget > 0; --budget) {
        if (interrupted()) return;
        const auto got = receiveDatagram(run.fd, run.receiveBuffer);
        const std::int64_t handled = clockNanos(CLOCK_MONOTONIC);
        if (!got) {
            // An error the network reported waits in the error queue, whatever recv() said.
            budget -= takeQueuedErrors(run.fd, run.stream, run.tally, run.receiveBuffer, budget,
                                       [&](std::optional<std::uint64_t> sequence, int error) { reportError(run, sequence, error); });
            if (got.error() == EAGAIN || got.error() == EINTR) return;
        } else {
            const std::span<const unsigned char> reply(run.receiveBuffer.data(), got->length);
            ReplyEvent event{got->length, countProbeReply(run.tally, run.stream, reply, got->stampReal, handled,
                                                          run.settings.wait.count())};
            if (run.events.reply) run.events.reply(event);
        }
        if (handled >= stopAt) return;
    }
}

}  // namespace

PingTally runProbes(int fd, const PingSettings& settings, std::uint32_t stream, const ProbeEvents& events) {
    ProbeRun run{settings, fd, stream, events, {}, {}, {}};
    run.sendBuffer.resize(static_cast<std::size_t>(settings.size));
    run.receiveBuffer.resize(maxDatagramSize + 1);
    const PingSettings& s = settings;
    const std::int64_t wait = s.wait.count();
    const std::int64_t start = clockNanos(CLOCK_MONOTONIC);
    const std::int64_t stopAt =
        s.deadline.count() ? saturatingAdd(start, s.deadline.count()) : std::numeric_limits<std::int64_t>::max();
    std::int64_t nextSend = start;
    std::int64_t lastSend = start;
    while (!interrupted()) {
        const std::int64_t now = clockNanos(CLOCK_MONOTONIC);
        if (now >= stopAt) break;
        forgetExpired(run.tally, now, wait);
        const bool moreToSend = s.count == 0 || run.tally.nextSequence < static_cast<std::uint64_t>(s.count);
        if (moreToSend && now >= nextSend) {
            sendNextProbe(run);
            takeReplies(run, stopAt);  // without waiting: with no pause between probes there is no other chance
            lastSend = now;
            // Keep to the grid, but after a stall start afresh rather than send a burst.
            nextSend = std::max(saturatingAdd(nextSend, s.interval.count()), now);
            continue;
        }
        std::int64_t wakeAt = stopAt;
        if (moreToSend) {
            wakeAt = std::min(wakeAt, nextSend);
        } else {
            if (run.tally.unanswered == 0) break;
            const std::int64_t waitEnds = saturatingAdd(lastSend, wait);
            if (now >= waitEnds) break;
            wakeAt = std::min(wakeAt, waitEnds);
        }
        if (waitForInput(run.fd, saturatingSub(wakeAt, now))) takeReplies(run, stopAt);
    }
    if (events.done) events.done(run.tally, clockNanos(CLOCK_MONOTONIC) - start);
    return std::move(run.tally);
}

}  // namespace ramblet
