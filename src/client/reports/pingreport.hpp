// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mtufinding.hpp"
#include "pingtally.hpp"

namespace ramblet {

// "64 bytes from 127.0.0.1:9596: seq=3 time=0.042 ms (DUP!)", with a mark for a duplicate, a
// reordered, a cut ("truncated: 2048 of 9000 bytes"), a corrupted or a late reply, and
// " (tos 0xNN)" when it arrived with another DSCP/ECN byte (traffic class) than its probe left with.
std::string replyLine(std::size_t bytes, std::string_view from, const CountedReply& reply);

// A count and its noun, the noun agreeing: "1 target", "3 targets".
std::string countText(std::uint64_t count, std::string_view one, std::string_view many);

// Milliseconds with three decimals: "0.042".
std::string millisText(double nanos);

// `value` with `decimals` decimals: "0.250".
std::string fixedText(double value, int decimals);

// "12%" for a whole number, else as many decimals as it takes to show that it is neither 0 nor
// 100: "0.00001%", "12.35%".
std::string percentText(std::uint64_t part, std::uint64_t whole);

// The DSCP/ECN byte (traffic class) in hex, whole: "0xb8".
std::string markText(std::uint8_t mark);

// A rate to `significant` digits, trailing zeros dropped, and a whole number as such: "5000",
// "33.3", "0.000278" to three.
std::string rateText(double perSecond, int significant);

// "2026-12-14T19:41:24.123Z": a wall-clock time in UTC, to the millisecond.
std::string utcTimeText(std::int64_t realNanos);

// "1372 bytes: fits, time=0.274 ms", a line per size the search tried; `wait` names the silence.
std::string mtuTrialText(const MtuTrial& trial, std::chrono::nanoseconds wait);

// "largest payload: 1372 bytes (1400-byte IPv4 packets), limited by the local interface (MTU 1400)",
// "... limited by the path (path MTU 1400, the local interface takes 1500)"; the path MTU is named
// only when the kernel learned one below the interface's.
std::string mtuFindingText(const MtuFinding& found, int family, const KnownMtus& mtus);

}  // namespace ramblet
