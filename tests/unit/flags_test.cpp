// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "flags.hpp"
#include "numbers.hpp"
#include "quote.hpp"

namespace ramblet {
namespace {

// One row of the flag table: the arguments after the program name and what parseFlags must yield.
struct WalkCase {
    std::vector<std::string_view> args;
    std::int64_t port;          // expected when running
    bool debug;
    std::string stop;           // "help", an error message, or "" to run
};

// Lets gtest print a row as its bracketed arguments, so a failing case names its input.
void PrintTo(const WalkCase& c, std::ostream* out) {
    for (const auto arg : c.args) *out << '[' << arg << ']';
}

class ArgumentWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ArgumentWalk, GivesSettingsOrStops) {
    const WalkCase& c = GetParam();
    const auto result = parseFlags(c.args);
    // An empty stop means the walk must succeed, and the error message is streamed so an
    // unexpected failure shows why.
    if (c.stop.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->listenPort, c.port);
        EXPECT_EQ(result->debugMode, c.debug);
    } else {
        ASSERT_FALSE(result.has_value());
        // A help request is compared as the word "help", since its message is not checked.
        EXPECT_EQ(result.error().help ? "help" : result.error().message, c.stop);
    }
}

// 0x2000, 0o20000 and 020000 are all 8192 (2*8^4 for the octal forms). One or two dashes work
// alike, and a later -port overrides an earlier one. A value beginning with a dash is still taken
// as -port's argument, so -5 is accepted. A boolean flag never takes the next argument: in "-debug
// false -port=1", false is the first non-flag argument, which ends the walk, so -port=1 is never
// seen. "-", "serve" and "--" also end it, and "--" is consumed. The first problem wins, so "-x
// -h" reports -x while "-debug -h -x" asks for help. Values in messages pass through quote.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentWalk,
    ::testing::Values(
        WalkCase{{}, 9596, false, ""},
        WalkCase{{"-port", "0x2000"}, 8192, false, ""},
        WalkCase{{"-port=0o20000"}, 8192, false, ""},
        WalkCase{{"-port=020000"}, 8192, false, ""},
        WalkCase{{"-port=8_192"}, 8192, false, ""},
        WalkCase{{"--port=7", "-port", "9"}, 9, false, ""},
        WalkCase{{"-port", "-5"}, -5, false, ""},
        WalkCase{{"--debug"}, 9596, true, ""},
        WalkCase{{"-debug=0"}, 9596, false, ""},
        WalkCase{{"-debug", "-debug=false"}, 9596, false, ""},
        WalkCase{{"-debug=T"}, 9596, true, ""},
        WalkCase{{"-debug", "false", "-port=1"}, 9596, true, ""},
        WalkCase{{"serve", "-port", "1"}, 9596, false, ""},
        WalkCase{{"-", "-port=1"}, 9596, false, ""},
        WalkCase{{"--", "-port=1"}, 9596, false, ""},
        WalkCase{{"-port=1", "--", "-x"}, 1, false, ""},
        WalkCase{{"-h"}, 0, false, "help"},
        WalkCase{{"-help"}, 0, false, "help"},
        WalkCase{{"--help"}, 0, false, "help"},
        WalkCase{{"-help=x"}, 0, false, "help"},
        WalkCase{{"-debug", "-h", "-x"}, 0, false, "help"},
        WalkCase{{"-x"}, 0, false, "flag provided but not defined: -x"},
        WalkCase{{"--nope=3"}, 0, false, "flag provided but not defined: -nope"},
        WalkCase{{"-x", "-h"}, 0, false, "flag provided but not defined: -x"},
        WalkCase{{"---port"}, 0, false, "bad flag syntax: ---port"},
        WalkCase{{"-=1"}, 0, false, "bad flag syntax: -=1"},
        WalkCase{{"--=x"}, 0, false, "bad flag syntax: --=x"},
        WalkCase{{"-port"}, 0, false, "flag needs an argument: -port"},
        WalkCase{{"-port="}, 0, false, "invalid value \"\" for flag -port: parse error"},
        WalkCase{{"-port=abc"}, 0, false, "invalid value \"abc\" for flag -port: parse error"},
        WalkCase{{"-port", "9223372036854775808"}, 0, false,
                 "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        WalkCase{{"-port=a\"b\\c\td\xff"}, 0, false,
                 "invalid value \"a\\\"b\\\\c\\td\\xff\" for flag -port: parse error"},
        WalkCase{{"-debug="}, 0, false, "invalid boolean value \"\" for -debug: parse error"},
        WalkCase{{"-debug=yes"}, 0, false, "invalid boolean value \"yes\" for -debug: parse error"}));

// Accepted forms are a sign, a 0x, 0o or 0b prefix in either case, a bare leading zero for octal,
// and single underscores between digits or after a prefix. INT64_MIN parses because its magnitude
// fits only once the minus sign is applied.
TEST(IntegerGrammar, AcceptsEveryBaseSignAndWellPlacedUnderscore) {
    const std::pair<std::string_view, std::int64_t> accepted[] = {
        {"0", 0},       {"+7", 7},          {"-7", -7},        {"0x1F", 31},      {"0X1f", 31},
        {"0o17", 15},   {"0O17", 15},       {"017", 15},       {"0b101", 5},      {"0B101", 5},
        {"1_000", 1000}, {"0x_1", 1},       {"0_7", 7},        {"-0x10", -16},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"0x7fff_ffff_ffff_ffff", INT64_MAX},
    };
    for (const auto& [text, value] : accepted) {
        const auto parsed = parseInt64(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, value) << text;
    }
}

// "08" is a syntax error, since a leading zero makes the digits octal. The 20-digit decimal
// overflows before its trailing 'x' is reached, so it reports range instead of syntax.
TEST(IntegerGrammar, RejectsMalformedAndOutOfRange) {
    const std::pair<std::string_view, NumberError> rejected[] = {
        {"", NumberError::syntax},      {"+", NumberError::syntax},     {"-", NumberError::syntax},
        {"0x", NumberError::syntax},    {"0b2", NumberError::syntax},   {"08", NumberError::syntax},
        {"1_", NumberError::syntax},    {"_1", NumberError::syntax},    {"1__0", NumberError::syntax},
        {"0_", NumberError::syntax},    {" 1", NumberError::syntax},    {"1 ", NumberError::syntax},
        {"+-1", NumberError::syntax},   {"1e3", NumberError::syntax},   {"0x1g", NumberError::syntax},
        {"9223372036854775808", NumberError::range},
        {"-9223372036854775809", NumberError::range},
        {"0x1_0000_0000_0000_0000", NumberError::range},
        {"99999999999999999999x", NumberError::range},  // overflow is reported where it happens
    };
    for (const auto& [text, error] : rejected) {
        const auto parsed = parseInt64(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

TEST(Quote, EscapesWhatIsNotPlainPrintableText) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "\"\""},
        {"plain 9596", "\"plain 9596\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {std::string_view("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xff\xfe", "\"\\xff\\xfe\""},
        {"\xc3", "\"\\xc3\""},                      // truncated sequence
        {"\xc0\xaf", "\"\\xc0\\xaf\""},             // overlong
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},    // surrogate
        {"\xc2\x85", "\"\\u0085\""},                // C1 control
        {"\xc2\xa0", "\"\\u00a0\""},                // no-break space
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},    // private use
    };
    for (const auto& [raw, quoted] : cases) EXPECT_EQ(quote(raw), quoted);
}

// Each flag gets a two-space-indented name line and a description line that starts with four
// spaces and a tab. -port shows its type as "int" and its default, while -debug shows neither.
TEST(Usage, ListsBothOptionsInOrderWithTheDefault) {
    EXPECT_EQ(usageText("./ramblet"),
              "Usage of ./ramblet:\n"
              "  -debug\n"
              "    \tEnable debug logging (show per-packet details)\n"
              "  -port int\n"
              "    \tUDP port to listen on (default 9596)\n");
}

}  // namespace
}  // namespace ramblet
