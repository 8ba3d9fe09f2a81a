// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

#include "errorkinds.hpp"
#include "probeevents.hpp"
#include "summary.hpp"

namespace ramblet {

// What one target and flow of a prober that runs until stopped has come to since the process
// started: counters that only grow, whatever runs the probing is cut into (the targets re-read),
// counted from the probe loop's events alone. Each probe sent ends as one of: answered, lost, or
// still within its wait when its run stopped; until then it is in flight.
//
// A reply stamped within the wait that is read only after its probe was told unanswered finds
// that probe counted lost already: a counter cannot take it back, so it counts as late (with
// the late replies), not as an answer.
struct CumulativeCounts {
    std::uint64_t sent = 0;
    std::uint64_t replies = 0;  // answers within the wait; each in the round trips too
    std::uint64_t lost = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t reordered = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t corruptedNoProbe = 0;
    std::uint64_t late = 0;
    std::uint64_t strays = 0;
    ErrorKindCounts errorsByKind;
    std::uint64_t unansweredWhenStopped = 0;
    RoundTripBuckets roundTrips;  // the answers', in the fixed bounds
    std::uint64_t inFlight = 0;   // sent, and neither answered nor lost yet
};

// A probe left (sendError 0), or the system refused it.
void countSentEvent(CumulativeCounts& counts, int sendError);
void countReplyEvent(CumulativeCounts& counts, const ReplyEvent& reply);
void countErrorEvent(CumulativeCounts& counts, const ErrorEvent& error);
// A probe's wait ran out with no answer.
void countUnansweredEvent(CumulativeCounts& counts);
// The run stopped: the probes still in flight will not be heard of again.
void countRunStopped(CumulativeCounts& counts);

}  // namespace ramblet
