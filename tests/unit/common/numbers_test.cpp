// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "numbers.hpp"

namespace ramblet {
namespace {

// parseInt64 takes an optional sign and a 0x, 0o or 0b prefix in either case, and a bare leading 0
// means octal, so 017 is 15. An underscore may sit between digits, right after a prefix, or after
// the octal 0. Both ends of the int64 range are accepted, including INT64_MIN, which has no
// positive counterpart.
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

// Every malformed text is a syntax error; 08 is one because the leading 0 makes it octal. A value
// past int64 is a range error, and the trailing x case shows that overflow is reported before the
// bad character is reached.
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
    // parsed.error() is only read once the assert has shown that no value is held.
    for (const auto& [text, error] : rejected) {
        const auto parsed = parseInt64(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

}  // namespace
}  // namespace ramblet
