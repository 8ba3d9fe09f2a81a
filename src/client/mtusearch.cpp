// SPDX-License-Identifier: MIT
#include "mtusearch.hpp"

#include <cerrno>
#include <vector>

#include "clock.hpp"
#include "datagramio.hpp"
#include "familysizes.hpp"
#include "interrupt.hpp"
#include "probe.hpp"
#include "routemtu.hpp"
#include "waitinput.hpp"

namespace ramblet {

namespace {

using Outcome = MtuTrial::Outcome;

struct MtuSearch {
    int fd;
    std::chrono::nanoseconds wait;
    std::uint32_t stream;
    PingTally& tally;
    const MtuEvents& events;
    std::vector<unsigned char> sendBuffer = std::vector<unsigned char>(maxDatagramSize + 1);
    std::vector<unsigned char> receiveBuffer = std::vector<unsigned char>(maxDatagramSize + 1);
};

Outcome report(const MtuSearch& search, MtuTrial trial) {
    if (search.events.tried) search.events.tried(trial);
    return trial.outcome;
}

// Sends one probe of `size` bytes and waits for its reply.
Outcome tryOnce(MtuSearch& search, std::int64_t size) {
    const std::span<unsigned char> payload(search.sendBuffer.data(), static_cast<std::size_t>(size));
    const std::uint64_t sequence = search.tally.probes.size();
    const StampedSend sent = sendProbe(search.fd, payload, search.stream, sequence);
    if (sent.error == EMSGSIZE) return report(search, {size, Outcome::tooLongHere, 0, 0});
    if (sent.error) {
        ++search.tally.errors;
        return report(search, {size, Outcome::failed, 0, sent.error});
    }
    search.tally.probes.push_back({payload.size(), sent.times.real, sent.times.mono, std::nullopt, false});

    const std::int64_t waitEnds = sent.times.mono + search.wait.count();
    for (std::int64_t now = sent.times.mono; now < waitEnds && !interrupted(); now = clockNanos(CLOCK_MONOTONIC)) {
        if (!waitForInput(search.fd, waitEnds - now)) continue;
        for (;;) {
            const auto got = receiveDatagram(search.fd, search.receiveBuffer);
            const std::int64_t handled = clockNanos(CLOCK_MONOTONIC);
            if (!got && got.error() == EAGAIN) break;
            if (!got) {
                ++search.tally.errors;
                report(search, {size, Outcome::failed, 0, got.error()});
                return got.error() == EMSGSIZE ? Outcome::silent : Outcome::failed;
            }
            const std::span<const unsigned char> reply(search.receiveBuffer.data(), got->length);
            const auto counted =
                countProbeReply(search.tally, search.stream, reply, got->stampReal, handled, search.wait.count());
            if (counted && counted->sequence == sequence && counted->verdict.kind == ReplyKind::answer)
                return report(search, {size, Outcome::fits, counted->verdict.roundTrip, 0});
        }
    }
    return report(search, {size, Outcome::silent, 0, 0});
}

// Silence may be plain loss: a size counts as too big for the path only when it fails twice.
Outcome tryPayload(MtuSearch& search, std::int64_t size) {
    Outcome outcome = tryOnce(search, size);
    if (outcome == Outcome::silent && !interrupted()) outcome = tryOnce(search, size);
    return outcome;
}

}  // namespace

MtuFinding searchMtu(int fd, int family, std::chrono::nanoseconds wait, std::uint32_t stream, PingTally& tally,
                     const MtuEvents& events) {
    MtuSearch search{fd, wait, stream, tally, events};
    const std::int64_t largest = maxPayloadOf(family);
    const std::int64_t headers = headerBytesOf(family);

    MtuFinding found;
    const std::int64_t smallest = static_cast<std::int64_t>(probeHeaderSize);
    if (tryPayload(search, smallest) != Outcome::fits) {
        found.limitedBy = MtuLimit::path;
        return found;
    }
    std::int64_t good = smallest;    // the largest size known to fit
    std::int64_t bad = largest + 1;  // the smallest size known not to
    found.limitedBy = MtuLimit::protocol;

    const auto consider = [&](std::int64_t size) {
        if (size <= good || size >= bad || interrupted()) return;
        const Outcome outcome = tryPayload(search, size);
        if (outcome == Outcome::fits) {
            good = size;
        } else {
            bad = size;
            found.limitedBy = outcome == Outcome::tooLongHere ? MtuLimit::interface : MtuLimit::path;
        }
    };
    // The route's MTU is the likely answer: try it and one byte more before bisecting.
    if (const auto mtu = routeMtu(fd, family); mtu && *mtu - headers > smallest) {
        consider(std::min<std::int64_t>(*mtu - headers, largest));
        consider(std::min<std::int64_t>(*mtu - headers + 1, largest));
    }
    consider(largest);
    while (bad - good > 1 && !interrupted()) consider(good + (bad - good) / 2);
    found.maxPayload = good;
    if (bad - good > 1) found.limitedBy = MtuLimit::unfinished;
    return found;
}

}  // namespace ramblet
