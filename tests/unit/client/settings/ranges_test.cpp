// SPDX-License-Identifier: MIT
// Figures within bounds, and the refusals each front end words its own way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "limits.hpp"
#include "ranges.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Ping's wording reads a leading minus as a number and leaves the range out of its refusals.
constexpr RangeWording asPing{
    .minusIsNumber = true, .showsRange = false, .durationExamples = "such as 10ms, 1.5s or 2"};
// The query wording treats a minus as no number at all and adds the whole range, "(low to high)",
// to each refusal.
constexpr RangeWording asQuery{
    .minusIsNumber = false, .showsRange = true, .durationExamples = "such as 100ms or 1.5s"};

// Plain decimal digits are taken. A leading zero stays decimal, "-0" gives 0, and both int64
// extremes parse exactly at the edges of a full range.
TEST(WholeNumberIn, TakesDecimalDigitsWithinTheRange) {
    struct Case {
        std::string_view text;
        WholeRange range;
        const RangeWording& wording;
        std::int64_t value;
    };
    const Case cases[] = {
        {"1", {1, 1000}, asQuery, 1},
        {"1000", {1, 1000}, asQuery, 1000},
        {"010", {1, 1000}, asQuery, 10},  // leading zeros are decimal, not octal
        {"-1", {-5, 5}, asPing, -1},
        {"-0", {0, 5}, asPing, 0},
        {"9223372036854775807", {0, INT64_MAX}, asPing, INT64_MAX},
        {"-9223372036854775808", {INT64_MIN, 0}, asPing, INT64_MIN},
    };
    for (const Case& c : cases) {
        const auto parsed = wholeNumberIn("n", c.text, c.range, c.wording);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.value) << c.text;
    }
}

// A refusal names the field, then the text as typed and whether it is below or above the bound.
// Under the query wording the range follows in parentheses. Text that is no number is quoted, with
// control characters escaped, as "1\n2" shows.
TEST(WholeNumberIn, RefusesWithOneLineInTheCallersWording) {
    struct Case {
        std::string_view text;
        WholeRange range;
        const RangeWording& wording;
        std::string_view message;
    };
    const Case cases[] = {
        {"0", {1, 1000}, asPing, "n: 0 is below 1"},
        {"0", {1, 1000}, asQuery, "n: 0 is below 1 (1 to 1000)"},
        {"1001", {1, 1000}, asPing, "n: 1001 is above 1000"},
        {"1001", {1, 1000}, asQuery, "n: 1001 is above 1000 (1 to 1000)"},
        // Past 64 bits: out of range on the side of its sign.
        {"99999999999999999999", {1, 1000}, asPing, "n: 99999999999999999999 is above 1000"},
        {"99999999999999999999", {1, 1000}, asQuery, "n: 99999999999999999999 is above 1000 (1 to 1000)"},
        {"-99999999999999999999", {1, 1000}, asPing, "n: -99999999999999999999 is below 1"},
        // A minus is a number on the command line, and no number in a query.
        {"-1", {0, 5}, asPing, "n: -1 is below 0"},
        {"-1", {0, 5}, asQuery, "n: \"-1\" is not a whole number"},
        {"", {0, 5}, asPing, "n: \"\" is not a whole number"},
        {"", {0, 5}, asQuery, "n: \"\" is not a whole number"},
        {"-", {0, 5}, asPing, "n: \"-\" is not a whole number"},
        {"+1", {0, 5}, asPing, "n: \"+1\" is not a whole number"},
        {"--1", {0, 5}, asPing, "n: \"--1\" is not a whole number"},
        {"0x10", {0, 100}, asPing, "n: \"0x10\" is not a whole number"},
        {"3x", {0, 5}, asQuery, "n: \"3x\" is not a whole number"},
        {" 3", {0, 5}, asPing, "n: \" 3\" is not a whole number"},
        {"1\n2", {0, 5}, asQuery, "n: \"1\\n2\" is not a whole number"},
    };
    for (const Case& c : cases) {
        const auto parsed = wholeNumberIn("n", c.text, c.range, c.wording);
        ASSERT_FALSE(parsed.has_value()) << c.text << " gave " << *parsed;
        EXPECT_EQ(parsed.error(), c.message);
    }
}

// Every duration here is accepted alike under both wordings. The wording only changes how a
// refusal reads.
TEST(DurationIn, TakesDurationsWithinTheRange) {
    struct Case {
        std::string_view text;
        DurationRange range;
        nanoseconds value;
    };
    const Case cases[] = {
        {"1ms", {1ms, 10s}, 1ms},
        {"10s", {1ms, 10s}, 10s},
        {"1.5", {1ms, 10s}, 1500ms},
        {"0", {0ns, longestDuration}, 0ns},
        {longestDurationText, {0ns, longestDuration}, longestDuration},  // the text names the limit exactly
    };
    // longestDurationText must parse to exactly longestDuration, so the largest allowed value can
    // be typed back as the limit itself.
    for (const Case& c : cases) {
        for (const RangeWording* wording : {&asPing, &asQuery}) {
            const auto parsed = durationIn("d", c.text, c.range, *wording);
            ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, c.value) << c.text;
        }
    }
}

// A bound prints as durationText writes it, so 10 minutes shows as "600s". The longest duration
// shows as "720h". A text too long for 64 bits of nanoseconds is reported as above the range, and
// a minus sign is a syntax error under either wording.
TEST(DurationIn, RefusesWithOneLineInTheCallersWording) {
    struct Case {
        std::string_view text;
        DurationRange range;
        const RangeWording& wording;
        std::string_view message;
    };
    const Case cases[] = {
        {"0", {1ms, 10s}, asQuery, "d: 0 is below 1ms (1ms to 10s)"},
        {"0", {1ns, longestDuration}, asPing, "d: 0 is below 1ns"},
        {"11s", {1ms, 10s}, asQuery, "d: 11s is above 10s (1ms to 10s)"},
        {"11s", {1ms, 10s}, asPing, "d: 11s is above 10s"},
        // The longest duration by its own name, in the range too; another bound as durationText writes it.
        {"721h", {0ns, longestDuration}, asPing, "d: 721h is above 720h"},
        {"721h", {1ms, longestDuration}, asQuery, "d: 721h is above 720h (1ms to 720h)"},
        {"20m", {0ns, 10min}, asPing, "d: 20m is above 600s"},
        // Too long for 64 bits of nanoseconds is above any range.
        {"9999999999s", {0ns, longestDuration}, asPing, "d: 9999999999s is above 720h"},
        {"9999999999s", {1ms, 10s}, asQuery, "d: 9999999999s is above 10s (1ms to 10s)"},
        {"soon", {1ms, 10s}, asPing, "d: \"soon\" is not a duration (such as 10ms, 1.5s or 2)"},
        {"soon", {1ms, 10s}, asQuery, "d: \"soon\" is not a duration (such as 100ms or 1.5s)"},
        {"-10ms", {0ns, 10s}, asPing, "d: \"-10ms\" is not a duration (such as 10ms, 1.5s or 2)"},
        {"", {0ns, 10s}, asQuery, "d: \"\" is not a duration (such as 100ms or 1.5s)"},
    };
    for (const Case& c : cases) {
        const auto parsed = durationIn("d", c.text, c.range, c.wording);
        ASSERT_FALSE(parsed.has_value()) << c.text << " gave " << parsed->count();
        EXPECT_EQ(parsed.error(), c.message);
    }
}

// A byte as -Q takes it and a module's tos: decimal, or hex after 0x, and each front end's wording.
TEST(ByteIn, TakesDecimalOrHexUpTo255) {
    // Decimal, or hex after 0x or 0X. "010" is decimal ten, not octal eight, and both wordings
    // take the same texts.
    const std::pair<std::string_view, int> taken[] = {{"0", 0}, {"184", 184}, {"010", 10}, {"0xb8", 184}, {"0XFF", 255}, {"0x0", 0}};
    for (const auto& [text, value] : taken) {
        EXPECT_EQ(byteIn("b", text, asPing), value) << text;
        EXPECT_EQ(byteIn("b", text, asQuery), value) << text;
    }
    // A hex value is refused as above 255 however many digits it has. "0x" with no digits, or with
    // a sign, gets the hex-aware message, while "ef" without 0x is simply no whole number.
    const struct {
        std::string_view text;
        const RangeWording& wording;
        std::string_view message;
    } refused[] = {
        {"256", asPing, "b: 256 is above 255"},
        {"256", asQuery, "b: 256 is above 255 (0 to 255)"},
        {"0x100", asPing, "b: 0x100 is above 255"},
        {"0x100", asQuery, "b: 0x100 is above 255 (0 to 255)"},
        {"0xfffffffffffffffffff", asPing, "b: 0xfffffffffffffffffff is above 255"},
        {"-1", asPing, "b: -1 is below 0"},
        {"-1", asQuery, "b: \"-1\" is not a whole number"},
        {"0x", asPing, "b: \"0x\" is not a number (decimal, or hex after 0x)"},
        {"0x-1", asQuery, "b: \"0x-1\" is not a number (decimal, or hex after 0x)"},
        {"ef", asPing, "b: \"ef\" is not a whole number"},
    };
    // Each refusal must fail and give exactly its wording's one-line message.
    for (const auto& c : refused) {
        const auto parsed = byteIn("b", c.text, c.wording);
        ASSERT_FALSE(parsed.has_value()) << c.text << " gave " << *parsed;
        EXPECT_EQ(parsed.error(), c.message);
    }
}

}  // namespace
}  // namespace ramblet
