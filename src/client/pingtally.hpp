// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// Everything counted during a run. Probes are numbered from 0 in the order they were sent. Per
// probe, only those still inside their wait are remembered, and at most maxTrackedProbes of them:
// a reply to a probe forgotten counts as late.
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
    std::uint64_t oldestRemembered = 0;  // no probe before it is remembered
    std::optional<std::uint64_t> highestReplied;
    RoundTripStats roundTrips;
    std::vector<SentProbe> window;  // ring of remembered probes, by sequence modulo its size

    std::uint64_t lost() const { return transmitted - received; }
};

// Records probe `nextSequence` as sent and returns its number.
std::uint64_t recordSent(PingTally& tally, std::size_t size, std::int64_t sentReal, std::int64_t sentMono);

// Forgets the probes whose wait ended before `nowMono`.
void forgetExpired(PingTally& tally, std::int64_t nowMono, std::int64_t wait);

// The probe still remembered under `sequence`, if it is.
const SentProbe* rememberedProbe(const PingTally& tally, std::uint64_t sequence);

enum class ReplyKind { answer, duplicate, late, stray };

struct ReplyVerdict {
    ReplyKind kind = ReplyKind::stray;
    bool reordered = false;
    std::int64_t roundTrip = 0;  // nanoseconds
};

// The round trip from a send to a receive stamped on the wall clock. A step of the wall clock
// in between shows as a difference that is negative or longer than the monotonic clock allows;
// then the monotonic bound, taken when the reply was handled, stands instead.
std::int64_t guardedRoundTrip(std::int64_t sentReal, std::optional<std::int64_t> receivedReal, std::int64_t sentMono,
                              std::int64_t handledMono);

// Counts one reply to `sequence`, whose content is `damaged` (differs from the probe, or is cut).
// The first reply within `wait` answers the probe; a later first reply, or any reply to a probe
// no longer remembered, is late and leaves it lost; every further reply is a duplicate. An
// answer is reordered when a later probe's reply came first.
ReplyVerdict countReply(PingTally& tally, std::uint64_t sequence, bool damaged, std::optional<std::int64_t> receivedReal,
                        std::int64_t handledMono, std::int64_t wait);

struct CountedReply {
    std::uint64_t sequence = 0;
    std::size_t differing = 0;  // bytes that differ from the probe, and bytes beyond it
    std::optional<std::size_t> truncatedFrom;  // the probe's size, when the reply is shorter
    ReplyVerdict verdict;
    bool exact() const { return differing == 0 && !truncatedFrom; }
};

// Checks a reply against the probe of `stream` it names and counts it. Nothing for a reply that
// is not a probe of this stream sent so far; it is counted as a stray.
std::optional<CountedReply> countProbeReply(PingTally& tally, std::uint32_t stream, std::span<const unsigned char> reply,
                                            std::optional<std::int64_t> receivedReal, std::int64_t handledMono,
                                            std::int64_t wait);

// Round-trip figures in nanoseconds, over the answered probes.
struct RoundTripSummary {
    std::uint64_t samples = 0;
    double min = 0, avg = 0, p50 = 0, p90 = 0, p99 = 0, max = 0, mdev = 0;
    double jitter = 0;  // mean absolute difference of consecutive round trips, in the order answered
};

RoundTripSummary summarize(const PingTally& tally);

}  // namespace ramblet
