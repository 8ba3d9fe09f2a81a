// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ramblet {

// Whole numbers and durations within bounds, as every front end takes its figures; a refusal is
// one line that starts with the name of what was given.

struct WholeRange {
    std::int64_t least = 0;
    std::int64_t most = 0;
};

// Its bounds are written as durationText writes them, longestDuration as longestDurationText:
// "720h" says more than "2592000s".
struct DurationRange {
    std::chrono::nanoseconds least{0};
    std::chrono::nanoseconds most{0};
};

// How a front end words its refusals, which its users already read and match.
struct RangeWording {
    // A leading '-' makes a number below the range (ping's "-c -1"), not text that is no number.
    bool minusIsNumber = false;
    // The whole range after a value out of it: "count: 0 is below 1 (1 to 1000)".
    bool showsRange = false;
    // What follows "is not a duration": "such as 10ms, 1.5s or 2".
    std::string_view durationExamples;
};

// Decimal digits ("010" is ten), within `range`. Refused as
//   NAME: "TEXT" is not a whole number
//   NAME: TEXT is below LEAST        (or above MOST; with showsRange, then " (LEAST to MOST)")
// Digits past what 64 bits hold are out of range, not text that is no number.
std::expected<std::int64_t, std::string> wholeNumberIn(std::string_view name, std::string_view text, WholeRange range,
                                                       const RangeWording& wording);

// A duration as parseDuration reads it, within `range`. Refused as
//   NAME: "TEXT" is not a duration (EXAMPLES)
//   NAME: TEXT is below LEAST        (or above MOST; with showsRange, then " (LEAST to MOST)")
// A byte as ping reads -Q: decimal digits, or hex after "0x" ("184", "0xb8"), 0 to 255. Refused as
// wholeNumberIn refuses a decimal one, and as
//   NAME: "TEXT" is not a number (decimal, or hex after 0x)
//   NAME: TEXT is above 255        (with showsRange, then " (0 to 255)")
std::expected<int, std::string> byteIn(std::string_view name, std::string_view text, const RangeWording& wording);

std::expected<std::chrono::nanoseconds, std::string> durationIn(std::string_view name, std::string_view text,
                                                                DurationRange range, const RangeWording& wording);

}  // namespace ramblet
