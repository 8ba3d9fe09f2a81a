// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "probe.hpp"
#include "roundtripstats.hpp"

namespace ramblet {

// What is kept of a probe while its reply may still count: its size and send times on the wall
// clock (the one the kernel stamps receptions with) and on the monotonic clock (which no one
// can step).
struct SentProbe {
    std::uint64_t sequence = 0;
    std::size_t size = 0;  // payload bytes
    std::int64_t sentReal = 0;
    std::int64_t sentMono = 0;
    bool replied = false;  // any reply so far, in time or late
    bool tracked = false;  // the slot holds a probe
};

// Everything counted of one target during a run; only the functions below change it. Probes are
// numbered from 0 in the order they were sent. Per probe, only those still inside their wait
// are remembered, and at most maxTrackedProbes of them: a reply to a probe forgotten counts as
// late.
struct PingTally {
    static constexpr std::size_t maxTrackedProbes = 1 << 16;

    std::uint64_t nextSequence = 0;  // probes numbered so far (sent, or refused by the system)
    std::uint64_t transmitted = 0;   // probes that left
    std::uint64_t received = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t reordered = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t late = 0;
    std::uint64_t strays = 0;  // replies that name no probe of this run sent so far
    std::uint64_t errors = 0;  // sends refused, and errors the network reported (connection refused ...)
    std::uint64_t unanswered = 0;  // remembered probes without a reply yet
    std::uint64_t droppedByHost = 0;     // datagrams this host's socket dropped for want of room
    std::uint32_t socketDropTotal = 0;   // the socket's own running total, as last read
    std::uint64_t oldestRemembered = 0;  // no probe before it is remembered
    std::optional<std::uint64_t> highestReplied;
    RoundTripStats roundTrips;
    std::vector<SentProbe> window;  // ring of remembered probes, by sequence modulo its size

    std::uint64_t lost() const { return transmitted - received; }
};

// Records probe `nextSequence` as sent and returns its number.
std::uint64_t recordSent(PingTally& tally, std::size_t size, std::int64_t sentReal, std::int64_t sentMono);

// Whether a send the system refused with `error` uses up its probe's sequence number. A full
// queue (EAGAIN, ENOBUFS) does not: the same number goes at the next try. Any other refusal
// does, so that a send that can never succeed still ends a counted run.
bool refusalUsesUpSequence(int error);

// Counts a send the system refused with `error`: an error, never transmitted, its number used up
// as refusalUsesUpSequence says. Returns the number the probe had.
std::uint64_t countRefusedSend(PingTally& tally, int error);

// How an error from the error queue was counted, and the probe it is charged to, when its quote
// names one sent so far.
struct ErrorCharge {
    bool counted = false;
    std::optional<std::uint64_t> sequence;
};

// Counts an error the error queue held about the probe `quoted` (when its quote names one). One
// this host's own stack raised is not counted: the failed send it explains was counted already.
ErrorCharge countQueuedError(PingTally& tally, bool raisedHere, std::optional<std::uint64_t> quoted);

// Takes the socket's running total of datagrams it dropped (it wraps at 2^32), as a reception or
// the end of a run reads it, into droppedByHost.
void noteHostDrops(PingTally& tally, std::uint32_t socketTotal);

// Forgets the probes whose wait ended before `nowMono`.
void forgetExpired(PingTally& tally, std::int64_t nowMono, std::int64_t wait);

// The probe still remembered under `sequence`, if it is.
const SentProbe* rememberedProbe(const PingTally& tally, std::uint64_t sequence);

// The probe under `sequence` as it was sent, while it is remembered: what a reply is checked
// against.
std::optional<ProbeAsSent> probeAsSent(const PingTally& tally, std::uint64_t sequence);

enum class ReplyKind { answer, duplicate, late, stray };

struct ReplyVerdict {
    ReplyKind kind = ReplyKind::stray;
    bool reordered = false;
    std::int64_t roundTrip = 0;  // nanoseconds
};

// A reply as it was counted: what it is against its probe, and the tally's verdict.
struct CountedReply {
    ReplyMatch match;
    ReplyVerdict verdict;
};

// The round trip from a send to a receive stamped on the wall clock. A step of the wall clock
// in between shows as a difference that is negative or longer than the monotonic clock allows;
// then the monotonic bound, taken when the reply was handled, stands instead.
std::int64_t guardedRoundTrip(std::int64_t sentReal, std::optional<std::int64_t> receivedReal, std::int64_t sentMono,
                              std::int64_t handledMono);

// Counts one reply as `match` says it is (nothing: no probe of this run). A reply that names no
// probe sent so far is a stray. The first reply within `wait` answers the probe, corrupted when
// it is not exact; a later first reply, or any reply to a probe no longer remembered, is late and
// leaves it lost; every further reply is a duplicate. An answer is reordered when a later probe's
// reply came first.
ReplyVerdict countReply(PingTally& tally, const std::optional<ReplyMatch>& match,
                        std::optional<std::int64_t> receivedReal, std::int64_t handledMono, std::int64_t wait);

}  // namespace ramblet
