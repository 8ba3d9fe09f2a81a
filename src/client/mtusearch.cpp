// SPDX-License-Identifier: MIT
#include "mtusearch.hpp"

#include <cerrno>
#include <vector>

#include "clock.hpp"
#include "datagramio.hpp"
#include "familysizes.hpp"
#include "interrupt.hpp"
#include "queuederrors.hpp"
#include "probe.hpp"
#include "probeloop.hpp"
#include "routemtu.hpp"
#include "saturating.hpp"
#include "waitinput.hpp"

namespace ramblet {

namespace {

using Outcome = MtuTrial::Outcome;

// The state of one search: the caller's socket, wait, stream and tally, with buffers of its own;
// tally and events are held by reference, so both must outlive the search.
struct MtuSearch {
    int fd;
    std::chrono::nanoseconds wait;
    std::uint32_t stream;
    PingTally& tally;
    const MtuEvents& events;
    std::vector<unsigned char> sendBuffer = std::vector<unsigned char>(maxDatagramSize + 1);
    std::vector<unsigned char> receiveBuffer = std::vector<unsigned char>(maxDatagramSize + 1);
};

// Every trial with a verdict goes through here, so the events hear of each size exactly as tryOnce
// decided it.
Outcome report(const MtuSearch& search, MtuTrial trial) {
    if (search.events.tried) search.events.tried(trial);
    return trial.outcome;
}

// The verdict of the errors now queued on the probe `sequence`, if any concerns it.
std::optional<MtuTrial> queuedVerdict(MtuSearch& search, std::int64_t size, std::uint64_t sequence) {
    // Every queued entry is taken, but only the first that quotes `sequence` gives the verdict:
    // EMSGSIZE means the path reported the size too long; any other error says nothing of the
    // size.
    std::optional<MtuTrial> verdict;
    takeQueuedErrors(search.fd, search.stream, search.tally, search.receiveBuffer, drainBudget,
                     [&](std::optional<std::uint64_t> about, int error) {
                         if (about != sequence || verdict) return;
                         verdict = MtuTrial{size, error == EMSGSIZE ? Outcome::tooLongOnPath : Outcome::failed, 0, error, 0, 0};
                     });
    return verdict;
}

// Sends one probe of `size` bytes and waits for its reply, taking at most a budget of
// datagrams per wake-up so that Ctrl-C and the wait's end are seen in a flood.
Outcome tryOnce(MtuSearch& search, std::int64_t size) {
    const std::span<unsigned char> payload(search.sendBuffer.data(), static_cast<std::size_t>(size));
    const std::uint64_t sequence = search.tally.nextSequence;
    const StampedSend sent = sendProbe(search.fd, payload, search.stream, sequence);
    // EMSGSIZE from the send itself is the local interface's limit, and such a probe counts
    // neither as sent nor as an error; other refusals count as errors.
    if (sent.error == EMSGSIZE) return report(search, {size, Outcome::tooLongHere, 0, 0, 0, 0});
    if (sent.error) {
        ++search.tally.errors;
        return report(search, {size, Outcome::failed, 0, sent.error, 0, 0});
    }
    recordSent(search.tally, payload.size(), sent.times.real, sent.times.mono);

    const std::int64_t wait = search.wait.count();
    // Saturating, so a very long wait cannot wrap the deadline into the past.
    const std::int64_t waitEnds = saturatingAdd(sent.times.mono, wait);
    for (std::int64_t now = sent.times.mono; now < waitEnds && !interrupted(); now = clockNanos(CLOCK_MONOTONIC)) {
        if (!waitForInput(search.fd, waitEnds - now)) continue;
        for (int budget = drainBudget; budget > 0 && !interrupted(); --budget) {
            const auto got = receiveDatagram(search.fd, search.receiveBuffer);
            const std::int64_t handled = clockNanos(CLOCK_MONOTONIC);
            if (!got) {
                if (const auto verdict = queuedVerdict(search, size, sequence)) return report(search, *verdict);
                // Any other receive error may still leave datagrams or queued entries, so draining
                // goes on within the budget.
                if (got.error() == EAGAIN || got.error() == EINTR) break;
                continue;
            }
            const std::span<const unsigned char> reply(search.receiveBuffer.data(), got->length);
            const auto counted = countProbeReply(search.tally, search.stream, reply, got->stampReal, handled, wait);
            // Replies to earlier sizes, duplicates and strays are still counted in the tally but
            // decide nothing; past the wait's end the outer loop ends too.
            if (!counted || counted->sequence != sequence || counted->verdict.kind != ReplyKind::answer) {
                if (handled >= waitEnds) break;
                continue;
            }
            if (counted->exact()) return report(search, {size, Outcome::fits, counted->verdict.roundTrip, 0, 0, 0});
            return report(search, {size, Outcome::changed, counted->verdict.roundTrip, 0, got->length, counted->differing});
        }
    }
    // Ctrl-C ends the trial unreported, so no line is shown for a size it cut short.
    if (interrupted()) return Outcome::failed;
    return report(search, {size, Outcome::silent, 0, 0, 0, 0});
}

// Silence may be plain loss: a size counts as too big for the path only when it gets none twice.
// An error is no verdict: the size is tried again after a pause, a few times.
Outcome tryPayload(MtuSearch& search, std::int64_t size) {
    // Example: silent then silent returns silent; silent then fits returns fits; failed six times
    // in a row (the first try and mtuErrorRetries more, with a pause of the wait after each of the
    // first five) returns failed.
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

}  // namespace

MtuFinding searchMtu(int fd, int family, std::chrono::nanoseconds wait, std::uint32_t stream, PingTally& tally,
                     const MtuEvents& events) {
    MtuSearch search{fd, wait, stream, tally, events};
    const std::int64_t largest = maxPayloadOf(family);
    const std::int64_t headers = headerBytesOf(family);

    MtuFinding found;
    // The smallest payload is the probe's header alone; if even that does not fit, the finding
    // says only why, and no size is confirmed.
    const std::int64_t smallest = static_cast<std::int64_t>(probeHeaderSize);
    if (const Outcome first = tryPayload(search, smallest); first != Outcome::fits) {
        found.limitedBy = limitOf(first);
        return found;
    }
    // good < bad holds throughout; bad starts one past the largest so that the largest itself is
    // still tried.
    std::int64_t good = smallest;    // the largest size known to fit
    std::int64_t bad = largest + 1;  // the smallest size known not to
    found.limitedBy = MtuLimit::protocol;
    bool givenUp = false;

    const auto consider = [&](std::int64_t size) {
        // Sizes already settled by the bounds are skipped, so a guess from the route can make the
        // later tries of the largest or of a midpoint unnecessary.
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
    // The route's MTU is the likely answer: try it and one byte more before bisecting.
    if (const auto mtu = routeMtu(fd, family); mtu && *mtu - headers > smallest) {
        consider(std::min<std::int64_t>(*mtu - headers, largest));
        consider(std::min<std::int64_t>(*mtu - headers + 1, largest));
    }
    consider(largest);
    while (bad - good > 1 && !interrupted() && !givenUp) consider(good + (bad - good) / 2);
    found.maxPayload = good;
    // A gap left by Ctrl-C or by persistent errors means good is only the largest size confirmed.
    if (bad - good > 1) found.limitedBy = MtuLimit::unfinished;
    return found;
}

}  // namespace ramblet
