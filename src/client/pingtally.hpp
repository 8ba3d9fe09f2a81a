// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ramblet {

// One probe sent: its send times on the wall clock (the one the kernel stamps receptions with)
// and on the monotonic clock (which no one can step).
struct SentProbe {
    std::size_t size = 0;  // payload bytes
    std::int64_t sentReal = 0;
    std::int64_t sentMono = 0;
    std::optional<std::int64_t> roundTrip;  // nanoseconds, once answered within the wait
    bool replied = false;                   // any reply so far, in time or late
};

// Everything counted during a run. Probes are numbered from 0 in the order they were sent.
struct PingTally {
    std::vector<SentProbe> probes;
    std::uint64_t received = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t reordered = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t late = 0;
    std::uint64_t strays = 0;  // replies that match no probe of this run
    std::uint64_t errors = 0;  // errors the network reported (connection refused ...)
    std::optional<std::uint64_t> highestReplied;

    std::uint64_t transmitted() const { return probes.size(); }
    std::uint64_t lost() const { return transmitted() - received; }
};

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

// Counts one reply to `sequence`. `differing` is how many of its bytes differ from the probe.
// The first reply within `wait` answers the probe; a later first reply is late and leaves it
// lost; every further reply is a duplicate. An answer is reordered when a later probe's reply
// came first.
ReplyVerdict countReply(PingTally& tally, std::uint64_t sequence, std::size_t differing,
                        std::optional<std::int64_t> receivedReal, std::int64_t handledMono, std::int64_t wait);

struct CountedReply {
    std::uint64_t sequence = 0;
    std::size_t differing = 0;  // bytes that differ from the probe
    ReplyVerdict verdict;
};

// Checks a reply against the probe of `stream` it names and counts it. Nothing for a reply that
// is not a probe of this stream sent so far; it is counted as a stray.
std::optional<CountedReply> countProbeReply(PingTally& tally, std::uint32_t stream, std::span<const unsigned char> reply,
                                            std::optional<std::int64_t> receivedReal, std::int64_t handledMono,
                                            std::int64_t wait);

// Round-trip figures in nanoseconds, over the answered probes.
struct RoundTripSummary {
    std::size_t samples = 0;
    double min = 0, avg = 0, p50 = 0, p90 = 0, p99 = 0, max = 0, mdev = 0;
    double jitter = 0;  // mean absolute difference of consecutive round trips, in send order
};

RoundTripSummary summarize(const PingTally& tally);

// The round trips in send order.
std::vector<std::int64_t> roundTrips(const PingTally& tally);

}  // namespace ramblet
