// SPDX-License-Identifier: MIT
#include "cumulativecounts.hpp"

namespace ramblet {

namespace {

// A probe in flight has had its outcome.
void settleOne(CumulativeCounts& counts) {
    // The guard keeps the unsigned count from wrapping when nothing is left in flight, as after
    // countRunStopped has zeroed it.
    if (counts.inFlight > 0) --counts.inFlight;
}

void addRoundTrip(RoundTripBuckets& buckets, std::int64_t nanos) {
    // sumSeconds is kept in seconds: 1,500,000 ns adds 0.0015.
    ++buckets.perBucket[roundTripBucketIndex(nanos)];
    ++buckets.count;
    buckets.sumSeconds += static_cast<double>(nanos) / 1e9;
}

}  // namespace

void countSentEvent(CumulativeCounts& counts, int sendError) {
    // A refused send counts only as an error; it never enters sent or inFlight.
    if (sendError) {
        ++counts.errorsByKind[ErrorKind::sendRefused];
        return;
    }
    ++counts.sent;
    ++counts.inFlight;
}

void countReplyEvent(CumulativeCounts& counts, const ReplyEvent& reply) {
    if (!reply.counted) {
        ++counts.strays;
        return;
    }
    const ReplyVerdict& verdict = reply.counted->verdict;
    switch (verdict.kind) {
        case ReplyKind::answer:
            // Its probe was already counted lost, so it stays a late reply and settles nothing.
            if (verdict.afterRunOut) {
                ++counts.late;
                return;
            }
            ++counts.replies;
            settleOne(counts);
            addRoundTrip(counts.roundTrips, verdict.roundTrip);
            // A reply that does not match its probe exactly is still an answer, and also counts as
            // corrupted.
            if (!reply.counted->match.exact()) ++counts.corrupted;
            if (verdict.reordered) ++counts.reordered;
            return;
        case ReplyKind::late:
            ++counts.late;
            // The first reply to a probe whose wait ran out unseen: no unanswered event comes for it.
            if (verdict.timed && !verdict.afterRunOut) {
                ++counts.lost;
                settleOne(counts);
            }
            return;
        case ReplyKind::duplicate: ++counts.duplicates; return;
        case ReplyKind::corruptedNoProbe: ++counts.corruptedNoProbe; return;
        case ReplyKind::stray: ++counts.strays; return;
    }
}

void countErrorEvent(CumulativeCounts& counts, const ErrorEvent& error) { ++counts.errorsByKind[errorKindOf(error.report)]; }

void countUnansweredEvent(CumulativeCounts& counts) {
    ++counts.lost;
    settleOne(counts);
}

void countRunStopped(CumulativeCounts& counts) {
    // Three probes in flight at the stop add 3 here, and inFlight starts again from zero.
    counts.unansweredWhenStopped += counts.inFlight;
    counts.inFlight = 0;
}

}  // namespace ramblet
