// SPDX-License-Identifier: MIT
#include "pingtally.hpp"

#include <algorithm>
#include <cmath>

#include "probe.hpp"

namespace ramblet {

// The bound uses the monotonic clock, which no one can step.
std::int64_t guardedRoundTrip(std::int64_t sentReal, std::optional<std::int64_t> receivedReal, std::int64_t sentMono,
                              std::int64_t handledMono) {
    // The reply was received no later than it was handled, so handled minus sent is an upper
    // bound; it is clamped at zero so the result is never negative.
    const std::int64_t bound = std::max<std::int64_t>(handledMono - sentMono, 0);
    if (!receivedReal) return bound;
    const std::int64_t measured = *receivedReal - sentReal;
    // Example: sent at real 1000 and stamped at 900 after a backward step gives -100, so the bound
    // is used; a stamp of 5000 against a bound of 3000 also gives 3000.
    if (measured < 0 || measured > bound) return bound;
    return measured;
}

ReplyVerdict countReply(PingTally& tally, std::uint64_t sequence, std::size_t differing,
                        std::optional<std::int64_t> receivedReal, std::int64_t handledMono, std::int64_t wait) {
    ReplyVerdict verdict;
    // A sequence past the probes vector names no probe sent so far; the verdict keeps its
    // defaults, kind stray and round trip 0.
    if (sequence >= tally.probes.size()) {
        ++tally.strays;
        return verdict;
    }
    SentProbe& probe = tally.probes[sequence];
    // Taken before the duplicate check, so a duplicate also reports its round trip.
    verdict.roundTrip = guardedRoundTrip(probe.sentReal, receivedReal, probe.sentMono, handledMono);
    if (probe.replied) {
        verdict.kind = ReplyKind::duplicate;
        ++tally.duplicates;
        return verdict;
    }
    probe.replied = true;
    // Read before highestReplied moves. Example: replies to 0, 2, then 1; at 1 the highest is
    // already 2, so probe 1 is reordered.
    const bool laterCameFirst = tally.highestReplied && *tally.highestReplied > sequence;
    tally.highestReplied = std::max(tally.highestReplied.value_or(0), sequence);
    // A late reply has already set replied, so further replies count as duplicates, but its round
    // trip is not stored and it stays out of received and of the statistics.
    if (verdict.roundTrip > wait) {
        verdict.kind = ReplyKind::late;
        ++tally.late;
        return verdict;
    }
    verdict.kind = ReplyKind::answer;
    probe.roundTrip = verdict.roundTrip;
    ++tally.received;
    // A corrupted answer still counts as received and keeps its round trip.
    if (differing) ++tally.corrupted;
    if (laterCameFirst) {
        verdict.reordered = true;
        ++tally.reordered;
    }
    return verdict;
}

std::optional<CountedReply> countProbeReply(PingTally& tally, std::uint32_t stream, std::span<const unsigned char> reply,
                                            std::optional<std::int64_t> receivedReal, std::int64_t handledMono,
                                            std::int64_t wait) {
    // A reply whose marker or stream lost one byte on the way still names its probe, and counts
    // as that probe, corrupted. More damage there is taken for a probe of another run (a random
    // stream shares no more than a byte with ours but once in millions).
    const auto identity = identifyProbe(reply, stream);
    if (!identity || identity->damagedBytes > 1 || identity->sequence >= tally.probes.size()) {
        ++tally.strays;
        return std::nullopt;
    }
    const SentProbe& probe = tally.probes[identity->sequence];
    CountedReply counted;
    counted.sequence = identity->sequence;
    // The expected header is rebuilt with the stored send time, so a reply whose echoed send time
    // changed counts those bytes as differing.
    counted.differing = differingBytes(reply, {stream, identity->sequence, probe.sentReal}, probe.size);
    counted.verdict = countReply(tally, identity->sequence, counted.differing, receivedReal, handledMono, wait);
    return counted;
}

// Only probes answered in time carry a round trip; the result is in sequence order, not arrival
// order.
std::vector<std::int64_t> roundTrips(const PingTally& tally) {
    std::vector<std::int64_t> rtts;
    for (const SentProbe& probe : tally.probes)
        if (probe.roundTrip) rtts.push_back(*probe.roundTrip);
    return rtts;
}

RoundTripSummary summarize(const PingTally& tally) {
    const std::vector<std::int64_t> inOrder = roundTrips(tally);
    RoundTripSummary s;
    s.samples = inOrder.size();
    // With no samples only samples is set; every other field keeps its default.
    if (inOrder.empty()) return s;

    double sum = 0, sumSquares = 0, jitterSum = 0;
    for (std::size_t i = 0; i < inOrder.size(); ++i) {
        const auto value = static_cast<double>(inOrder[i]);
        sum += value;
        sumSquares += value * value;
        if (i > 0) jitterSum += std::abs(value - static_cast<double>(inOrder[i - 1]));
    }
    const auto n = static_cast<double>(inOrder.size());
    s.avg = sum / n;
    // Variance as the mean of squares minus the squared mean; max with 0 keeps a tiny negative
    // from rounding out of sqrt.
    s.mdev = std::sqrt(std::max(0.0, sumSquares / n - s.avg * s.avg));
    // Mean absolute difference between neighbours in sequence order: 10, 14, 12 gives (4 + 2) / 2
    // = 3.
    s.jitter = inOrder.size() > 1 ? jitterSum / (n - 1) : 0.0;

    std::vector<std::int64_t> sorted = inOrder;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank: the smallest value with at least p percent of the samples at or below it.
    const auto rank = [&](double percent) {
        // Example with 10 samples: p90 gives ceil(9) = 9, the ninth smallest; p99 gives ceil(9.9)
        // = 10, the largest. With 3 samples p50 gives ceil(1.5) = 2.
        const auto index = static_cast<std::size_t>(std::ceil(percent / 100.0 * n));
        // Taking at least 1 keeps a rank of 0 from reading before the first element.
        return static_cast<double>(sorted[std::max<std::size_t>(index, 1) - 1]);
    };
    s.min = static_cast<double>(sorted.front());
    s.max = static_cast<double>(sorted.back());
    s.p50 = rank(50);
    s.p90 = rank(90);
    s.p99 = rank(99);
    return s;
}

}  // namespace ramblet
