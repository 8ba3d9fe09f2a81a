// SPDX-License-Identifier: MIT
#include "probeloop.hpp"

#include <cerrno>
#include <vector>

#include "clock.hpp"
#include "datagramio.hpp"
#include "interrupt.hpp"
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

void sendNextProbe(ProbeRun& run) {
    const std::uint64_t sequence = run.tally.probes.size();
    const StampedSend sent = sendProbe(run.fd, run.sendBuffer, run.stream, sequence);
    run.tally.probes.push_back({run.sendBuffer.size(), sent.times.real, sent.times.mono, std::nullopt, false});
    if (sent.error) ++run.tally.errors;
    if (run.events.sent) run.events.sent(sequence, sent.error);
}

void takeReplies(ProbeRun& run) {
    for (;;) {
        const auto got = receiveDatagram(run.fd, run.receiveBuffer);
        const std::int64_t handled = clockNanos(CLOCK_MONOTONIC);
        if (!got) {
            if (got.error() == EAGAIN || got.error() == EINTR) return;
            // A connected socket hears the network's complaint about the latest probe.
            ++run.tally.errors;
            if (run.events.error && !run.tally.probes.empty()) run.events.error(run.tally.probes.size() - 1, got.error());
            continue;
        }
        const std::span<const unsigned char> reply(run.receiveBuffer.data(), got->length);
        ReplyEvent event{got->length, countProbeReply(run.tally, run.stream, reply, got->stampReal, handled,
                                                      run.settings.wait.count())};
        if (run.events.reply) run.events.reply(event);
    }
}

bool allAnswered(const PingTally& tally) {
    for (const SentProbe& probe : tally.probes)
        if (!probe.replied) return false;
    return true;
}

}  // namespace

PingTally runProbes(int fd, const PingSettings& settings, std::uint32_t stream, const ProbeEvents& events) {
    ProbeRun run{settings, fd, stream, events, {}, {}, {}};
    run.sendBuffer.resize(static_cast<std::size_t>(settings.size));
    run.receiveBuffer.resize(maxDatagramSize + 1);
    const PingSettings& s = settings;
    const std::int64_t start = clockNanos(CLOCK_MONOTONIC);
    const std::int64_t stopAt = s.deadline.count() ? start + s.deadline.count() : INT64_MAX;
    std::int64_t nextSend = start;
    std::int64_t lastSend = start;
    while (!interrupted()) {
        std::int64_t now = clockNanos(CLOCK_MONOTONIC);
        if (now >= stopAt) break;
        const bool moreToSend = s.count == 0 || static_cast<std::int64_t>(run.tally.transmitted()) < s.count;
        if (moreToSend && now >= nextSend) {
            sendNextProbe(run);
            takeReplies(run);  // without waiting: with no pause between probes there is no other chance
            lastSend = now;
            // Keep to the grid, but after a stall start afresh rather than send a burst.
            nextSend = std::max(nextSend + s.interval.count(), now);
            continue;
        }
        std::int64_t wakeAt = stopAt;
        if (moreToSend) {
            wakeAt = std::min(wakeAt, nextSend);
        } else {
            if (allAnswered(run.tally)) break;
            const std::int64_t waitEnds = lastSend + s.wait.count();
            if (now >= waitEnds) break;
            wakeAt = std::min(wakeAt, waitEnds);
        }
        if (waitForInput(run.fd, wakeAt - now)) takeReplies(run);
    }
    if (events.done) events.done(run.tally, clockNanos(CLOCK_MONOTONIC) - start);
    return std::move(run.tally);
}

}  // namespace ramblet
