// SPDX-License-Identifier: MIT
// Durations as the command line takes them and prints them back.
#include <gtest/gtest.h>

#include "duration.hpp"

namespace ramblet {
namespace {

using std::chrono::nanoseconds;

// A bare number is seconds. Units run from ns to h, digits past the nanosecond are dropped, not
// rounded, and 9223372036.854775807s is exactly INT64_MAX nanoseconds.
TEST(PingDuration, AcceptsUnitsFractionsAndBareSeconds) {
    const std::pair<std::string_view, std::int64_t> accepted[] = {
        {"10ms", 10'000'000},       {"1.5s", 1'500'000'000},  {"2", 2'000'000'000},  {"0.25", 250'000'000},
        {".5s", 500'000'000},       {"3.", 3'000'000'000},    {"0", 0},              {"250us", 250'000},
        {"7ns", 7},                 {"1.0000000009s", 1'000'000'000},  // below a nanosecond: dropped
        {"1m", 60'000'000'000},     {"1.5h", 5'400'000'000'000},
        {"9223372036ns", 9'223'372'036}, {"9223372036.854775807s", INT64_MAX},
    };
    for (const auto& [text, nanos] : accepted) {
        const auto parsed = parseDuration(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->count(), nanos) << text;
    }
}

// Malformed text is a syntax error, and a well-formed value past INT64_MAX nanoseconds is a range
// error. 2562048 hours is 9.2234e18 ns, just over the limit of 9.2233720e18.
TEST(PingDuration, RejectsNegativeGarbageAndOverflow) {
    const std::pair<std::string_view, NumberError> rejected[] = {
        {"", NumberError::syntax},       {"-1s", NumberError::syntax},   {"+1s", NumberError::syntax},
        {"s", NumberError::syntax},      {".", NumberError::syntax},     {"1..2", NumberError::syntax},
        {"1.2.3", NumberError::syntax},  {"10 ms", NumberError::syntax}, {"10MS", NumberError::syntax},
        {"1e3", NumberError::syntax},    {"1s5ms", NumberError::syntax}, {"ms", NumberError::syntax},
        {"0x10", NumberError::syntax},   {"nan", NumberError::syntax},
        {"9223372037s", NumberError::range},  {"9223372036.854775808s", NumberError::range},
        {"99999999999999999999", NumberError::range}, {"2562048h", NumberError::range},
    };
    for (const auto& [text, error] : rejected) {
        const auto parsed = parseDuration(text);
        ASSERT_FALSE(parsed.has_value()) << text << " gave " << parsed->count();
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

// Each value prints in the largest unit that stays exact, up to seconds, and reads back unchanged.
// 120 s stays "120s", and 1'000'001 ns keeps every digit as "1.000001ms".
TEST(PingDuration, TextReadsBackAsTheSameValue) {
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {1'000'000'000, "1s"}, {10'000'000, "10ms"}, {1'500'000'000, "1.5s"}, {250'000, "250us"}, {0, "0ns"},
        {120'000'000'000, "120s"}, {1'000'001, "1.000001ms"},
    };
    for (const auto& [nanos, text] : cases) {
        EXPECT_EQ(durationText(nanoseconds(nanos)), text);
        EXPECT_EQ(parseDuration(text)->count(), nanos) << text;
    }
}

}  // namespace
}  // namespace ramblet
