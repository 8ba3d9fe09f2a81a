// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mtufinding.hpp"
#include "pingargs.hpp"
#include "pingtally.hpp"
#include "roundtripstats.hpp"

namespace ramblet {

// "64 bytes from 127.0.0.1:9596: seq=3 time=0.042 ms (DUP!)", with a mark for a duplicate, a
// reordered, a cut ("truncated: 2048 of 9000 bytes"), a corrupted or a late reply, and
// " (tos 0xNN)" when it arrived with another DSCP/ECN byte (traffic class) than its probe left with.
std::string replyLine(std::size_t bytes, std::string_view from, const CountedReply& reply);

// Round-trip figures in nanoseconds, over the answered probes.
struct RoundTripSummary {
    std::uint64_t samples = 0;
    double min = 0, avg = 0, p50 = 0, p90 = 0, p99 = 0, p99_9 = 0, max = 0, mdev = 0;
    double jitter = 0;  // mean absolute difference of consecutive round trips, in the order answered
};

RoundTripSummary summarize(const PingTally& tally);

// Milliseconds with three decimals: "0.042".
std::string millisText(double nanos);

// "12%" for a whole number, else as many decimals as it takes to show that it is neither 0 nor
// 100: "0.00001%", "12.35%".
std::string percentText(std::uint64_t part, std::uint64_t whole);

struct HistogramRow {
    double low = 0, high = 0;  // nanoseconds
    std::uint64_t count = 0;
};

// Up to ten rows between logarithmically spaced bounds from the smallest round trip to the
// largest; every round trip is in exactly one. Empty for fewer than two round trips.
std::vector<HistogramRow> histogramRows(const RoundTripStats& stats);

// The rows as bars, so that a second mode or a long tail stands out.
std::string histogramText(const RoundTripStats& stats);

// The closing statistics: ping's three lines first, in ping's words, so that scripts written for
// ping read them; then this client's own figures, each line only when it is not all zeros; the
// histogram last, unless `withHistogram` is false (-q).
std::string summaryText(std::string_view target, const PingTally& tally, std::int64_t elapsedNanos,
                        bool withHistogram);

// What a JSON summary tells of the run besides its counts, so that it can be read on its own,
// away from the command that made it.
struct RunFacts {
    std::string target;          // as typed, with the port as typed or the default
    std::string address;         // the address probed
    std::uint16_t port = 0;      // the port probed
    std::int64_t startReal = 0;  // wall clock when probing began, nanoseconds since the epoch
    PingSettings settings;
    std::string version;
};

// "2026-12-14T19:41:24.123Z": a wall-clock time in UTC, to the millisecond.
std::string utcTimeText(std::int64_t realNanos);

// One JSON object on one line: the run's facts, the counts, "rtt_ms", "jitter_ms", "rate",
// "reply_marks" and, after a search, "max_payload" and "limited_by". A figure with no data is null.
// Bytes from outside (the host as typed) that are not UTF-8 come out as U+FFFD.
std::string jsonSummary(const PingTally& tally, const RunFacts& facts,
                        const std::optional<MtuFinding>& mtu = std::nullopt);

// "1372 bytes: fits, time=0.274 ms", a line per size the search tried; `wait` names the silence.
std::string mtuTrialText(const MtuTrial& trial, std::chrono::nanoseconds wait);

// "largest payload: 1372 bytes (1400-byte IPv4 packets), limited by the local interface (MTU 1400)",
// "... limited by the path (path MTU 1400, the local interface takes 1500)"; the path MTU is named
// only when the kernel learned one below the interface's.
std::string mtuFindingText(const MtuFinding& found, int family, const KnownMtus& mtus);

}  // namespace ramblet
