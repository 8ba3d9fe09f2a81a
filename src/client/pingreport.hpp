// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mtufinding.hpp"
#include "mtusearch.hpp"
#include "pingtally.hpp"

namespace ramblet {

// "64 bytes from 127.0.0.1:9596: seq=3 time=0.042 ms (DUP!)", with a mark for a duplicate, a
// reordered, a corrupted or a late reply.
std::string replyLine(std::size_t bytes, std::string_view from, std::uint64_t sequence, const ReplyVerdict& verdict,
                      std::size_t differing);

// Milliseconds with three decimals: "0.042".
std::string millisText(double nanos);

// Round trips as rows of bars between logarithmically spaced bounds, so that a second mode or a
// long tail stands out. Empty for fewer than two round trips.
std::string histogramText(std::span<const std::int64_t> roundTrips);

// The closing statistics, as ping prints them, with the histogram.
std::string summaryText(std::string_view target, const PingTally& tally, std::int64_t elapsedNanos);

// One JSON object: the counts, "rtt_ms", "jitter_ms" and, after a search, "max_payload".
std::string jsonSummary(const PingTally& tally, const std::optional<MtuFinding>& mtu = std::nullopt);

// "1372 bytes: fits, time=0.274 ms", a line per size the search tried; `wait` names the silence.
std::string mtuTrialText(const MtuTrial& trial, std::chrono::nanoseconds wait);

// "largest payload: 1372 bytes (1400-byte IPv4 packets), limited by the local interface (MTU 1400)"
std::string mtuFindingText(const MtuFinding& found, int family, std::optional<int> interfaceMtu);

}  // namespace ramblet
