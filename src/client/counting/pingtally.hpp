// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "errorkinds.hpp"
#include "probe.hpp"
#include "roundtripstats.hpp"

namespace ramblet {

// What is kept of a probe sent: its size and send times on the wall clock (the one the kernel
// stamps receptions with) and on the monotonic clock (which no one can step).
struct SentProbe {
    std::uint64_t sequence = 0;
    std::size_t size = 0;  // payload bytes
    std::int64_t sentReal = 0;
    std::int64_t sentMono = 0;
    bool replied = false;  // any reply so far, in time or late
    bool waiting = false;  // no reply yet, and its wait not seen to run out
    bool tracked = false;  // the slot holds a probe
};

// How fast probes were asked to go, and how long sending took (nanoseconds): from the first
// send to when the next would have been due, or to the stop when more were still to go.
struct SendingPace {
    std::int64_t interval = 0;  // 0: as fast as the client can
    std::int64_t sendingNanos = 0;
};

// Everything counted of one target during a run; only the functions below change it. Probes are
// numbered from 0 in the order they were sent. The last maxTrackedProbes probes are remembered,
// past their wait too, so that a late reply still shows its round trip; a reply to a probe
// pushed out of that memory is late, with no time.
//
// The compact form (compactTally()), one per target and flow of a run over many, remembers a small
// window sized from the wait and interval and keeps its round trips in a histogram: a size bounded
// however long the run (under 16 KiB with its heap at 1 probe per 1/60 of the wait or slower; a
// few hundred bytes before any reply, and about 1 KiB while round trips stay within a factor of 10).
struct PingTally {
    static constexpr std::size_t maxTrackedProbes = 1 << 16;
    // What a compact tally remembers at 1 probe per 1/60 of its wait or slower (every probe within
    // its wait, with room for late replies): under 16 KiB with its heap.
    static constexpr std::size_t boundedCompactWindow = 128;
    // The most it remembers when probes go faster: every probe within its wait must be remembered
    // to be counted right, so the window grows with wait/interval (not with the run's length) up
    // to this; a run that needs more is refused.
    static constexpr std::size_t maxCompactWindow = 1 << 14;

    std::uint64_t nextSequence = 0;  // probes numbered so far (sent, or refused by the system)
    std::uint64_t transmitted = 0;   // probes that left
    std::uint64_t received = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t reordered = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t late = 0;
    std::uint64_t strays = 0;  // datagrams that are no probe of this run
    std::uint64_t corruptedNoProbe = 0;  // this run's marker, but the reply of no probe sent
    std::uint64_t errors = 0;  // sends refused, and errors the network reported (connection refused ...)
    ErrorKindCounts errorsByKind;  // the same errors by kind: they add up to `errors`
    int lastSendError = 0;         // the errno the last refused send had, when nothing explained it
    std::uint64_t waiting = 0;  // probes without a reply whose wait has not been seen to run out
    std::uint64_t unansweredWhenStopped = 0;  // probes still within their wait when the run stopped
    std::uint64_t oldestWaiting = 0;  // no probe before it is waiting
    std::uint64_t droppedByHost = 0;     // datagrams this host's socket dropped for want of room
    std::uint32_t socketDropTotal = 0;   // the socket's own running total, as last read
    std::optional<std::uint64_t> highestReplied;
    std::optional<SendingPace> pace;  // for a run at an interval
    RoundTripStats roundTrips;
    // Replies by the DSCP/ECN byte (traffic class) they arrived with: every datagram of this run
    // that is not a stray (answers, duplicates, late ones, corrupted ones to no probe); empty when
    // the kernel told none.
    std::map<std::uint8_t, std::uint64_t> repliesByMark;
    std::vector<SentProbe> window;  // ring of remembered probes, by sequence modulo its size
    std::size_t windowCap = maxTrackedProbes;  // a power of two: the most the ring grows to

    // Probes whose wait ran out without an answer in time.
    std::uint64_t lost() const { return transmitted - received - waiting - unansweredWhenStopped; }
};

// Probes whose wait ended, answered or not: what the loss is a share of, wherever it is shown.
// Those still waiting, or still within their wait when the run stopped, are neither lost nor
// answered in time yet.
std::uint64_t settledProbes(const PingTally& tally);

// How many probes a compact tally remembers when one is sent every `interval` nanoseconds and
// each may take `wait`: every probe that can still be within its wait, and as many again so that
// a late reply still shows its round trip, plus a margin for a client held up; a power of two,
// at least 8 and at most maxCompactWindow.
std::size_t compactWindowSize(std::int64_t wait, std::int64_t interval);

// An empty tally in the compact form, its window allocated once.
PingTally compactTally(std::int64_t wait, std::int64_t interval);

// Records probe `nextSequence` as sent and returns its number.
std::uint64_t recordSent(PingTally& tally, std::size_t size, std::int64_t sentReal, std::int64_t sentMono);

// Whether a send the system refused with `error` uses up its probe's sequence number. A full
// queue (EAGAIN, ENOBUFS) does not: the same number goes at the next try. Any other refusal
// does, so that a send that can never succeed still ends a counted run.
bool refusalUsesUpSequence(int error);

// Counts a send the system refused with `error`: an error, never transmitted, its number used up
// as refusalUsesUpSequence says. It is of kind send_refused unless an error report about this very
// probe explains it (a firewall on this host rejected it): then it is of that report's kind.
// Returns the number the probe had.
std::uint64_t countRefusedSend(PingTally& tally, int error, std::optional<ErrorKind> explainedAs = std::nullopt);

// How an error from the error queue was counted, and the probe it is charged to, when its quote
// names one sent so far.
struct ErrorCharge {
    bool counted = false;
    std::optional<std::uint64_t> sequence;
};

// Counts an error of `kind` the error queue held about the probe `quoted` (when its quote names
// one). One this host's own stack raised is not counted: the failed send it explains was counted
// already.
ErrorCharge countQueuedError(PingTally& tally, bool raisedHere, std::optional<std::uint64_t> quoted, ErrorKind kind);

// Settles the probes whose wait ended before `nowMono` as lost, unless an answer in time still
// comes: they stay remembered, and a reply the kernel stamped within the wait is still in time.
void expireWaits(PingTally& tally, std::int64_t nowMono, std::int64_t wait);

// As above, and calls `ranOut` with each probe whose wait it finds run out with no reply at all.
void expireWaits(PingTally& tally, std::int64_t nowMono, std::int64_t wait,
                 const std::function<void(std::uint64_t sequence)>& ranOut);

// When the wait of the oldest probe not yet settled ends (monotonic), if one is sent.
std::optional<std::int64_t> nextWaitEnd(const PingTally& tally, std::int64_t wait);

// Ends the run at `stopMono`: probes whose wait ran out by then are lost, the others are
// unanswered when stopped.
void closeRun(PingTally& tally, std::int64_t stopMono, std::int64_t wait);

// Notes how fast the run was asked to send and how long its sending took.
void recordPace(PingTally& tally, const SendingPace& pace);

// Counts one reply of this run by the DSCP/ECN byte (traffic class) it arrived with.
void countReplyMark(PingTally& tally, std::uint8_t mark);

// Adds to `dropped` what a socket's running total of drops (it wraps at 2^32) grew by since
// `lastTotal`, the total last read, and keeps the new one there.
void addDropsSince(std::uint64_t& dropped, std::uint32_t& lastTotal, std::uint32_t socketTotal);

// Takes the socket's running total of datagrams it dropped (it wraps at 2^32), as a reception or
// the end of a run reads it, into droppedByHost.
void noteHostDrops(PingTally& tally, std::uint32_t socketTotal);

// The probe still remembered under `sequence`, if it is.
const SentProbe* rememberedProbe(const PingTally& tally, std::uint64_t sequence);

// What the tally recalls of `sequence`: what a reply is checked against.
RecalledProbe recallProbe(const PingTally& tally, std::uint64_t sequence);

enum class ReplyKind { answer, duplicate, late, stray, corruptedNoProbe };

struct ReplyVerdict {
    ReplyKind kind = ReplyKind::stray;
    bool reordered = false;
    std::int64_t roundTrip = 0;  // nanoseconds, when timed
    bool timed = false;          // whether the round trip is known
    // The first reply to a probe whose wait had already been seen to run out (told unanswered):
    // an answer stamped in time but read after that, or a late one. Counters kept across a run
    // have counted that probe lost already.
    bool afterRunOut = false;
};

// The DSCP/ECN byte (traffic class over IPv6) a reply arrived with, and the one its probe left with.
struct ReplyMark {
    std::uint8_t arrived = 0;
    std::uint8_t sent = 0;
};

// A reply as it was counted: what it is against its probe, and the tally's verdict.
struct CountedReply {
    ReplyMatch match;
    ReplyVerdict verdict;
    std::optional<ReplyMark> mark = std::nullopt;  // nothing when the kernel did not tell
};

// The round trip from a send to a receive stamped on the wall clock. A step of the wall clock
// in between shows as a difference that is negative or longer than the monotonic clock allows;
// then the monotonic bound, taken when the reply was handled, stands instead.
std::int64_t guardedRoundTrip(std::int64_t sentReal, std::optional<std::int64_t> receivedReal, std::int64_t sentMono,
                              std::int64_t handledMono);

// Counts one reply as `match` says it is (nothing: no probe of this run, a stray). One that
// answers no probe is a corrupted reply to no probe. The first reply to a probe within `wait`, by
// the kernel's receive stamp, answers it, corrupted when it is not exact; a later first reply, or
// any reply to a probe no longer remembered, is late and leaves it lost; every further reply is a
// duplicate. An answer is reordered when a later probe's reply came first.
ReplyVerdict countReply(PingTally& tally, const std::optional<ReplyMatch>& match,
                        std::optional<std::int64_t> receivedReal, std::int64_t handledMono, std::int64_t wait);

}  // namespace ramblet
