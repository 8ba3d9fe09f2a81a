// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include "harness.hpp"
#include "netaddr.hpp"
#include "numbers.hpp"
#include "quote.hpp"

namespace ramblet {
namespace {

using test::loopback4;
using test::loopback6;

// Each row pairs a text with the value parseInt64 must give. Worked: "0x1F" is 1*16+15 = 31,
// "0o17" and the bare leading-zero "017" are both octal 1*8+7 = 15, and "0b101" is 4+1 = 5. An
// underscore may sit between digits or right after a base prefix, so "0x_1" is 1 and "0_7" is
// octal 7.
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
        // ASSERT stops the row here, because dereferencing an empty result on the next line would
        // be undefined.
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, value) << text;
    }
}

// Every row must fail with the listed kind of error. Syntax covers empty text, a sign or prefix
// with no digits, a digit outside the base ("08" is read as octal, so 8 is invalid), misplaced or
// doubled underscores, surrounding spaces, two signs, exponents and stray letters. Range covers
// one past either int64 limit and a 17-digit hex value.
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
        // Stops before error() is read from a result that might hold a value.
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

TEST(AddressText, IPv6IsCanonicalAndMappedIPv4IsDotted) {
    // In the fourth row the zero runs are group 3 alone and groups 5 to 7, so the longer one is
    // compressed. In the fifth row the runs are groups 3-4 and 6-7, so the first is compressed.
    const std::pair<const char*, const char*> cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run wins
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs wins
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
        {"fe80::00a0:0bcd", "fe80::a0:bcd"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"::1.2.3.4", "::102:304"},                        // IPv4-compatible is plain IPv6
        {"64:ff9b::c000:201", "64:ff9b::c000:201"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ipText(loopback6(1, in)), out) << in;
    EXPECT_EQ(ipText(loopback4(1, "192.0.2.10")), "192.0.2.10");
}

TEST(AddressText, EndpointsBracketIPv6AndShowTheZone) {
    EXPECT_EQ(endpointText(loopback4(9596, "127.0.0.1")), "127.0.0.1:9596");
    EXPECT_EQ(endpointText(loopback6(9596, "::")), "[::]:9596");
    EXPECT_EQ(endpointText(loopback6(40000, "::ffff:127.0.0.2")), "127.0.0.2:40000");
    in6_addr linkLocal{};
    ::inet_pton(AF_INET6, "fe80::1", &linkLocal);
    const unsigned lo = ::if_nametoindex("lo");
    // if_nametoindex returns 0 when no interface is named "lo". The scoped case cannot be built
    // without that index, so the test stops there.
    ASSERT_NE(lo, 0u);
    const Endpoint scoped = ipv6Endpoint(linkLocal, 7, lo);
    // The brackets enclose both the address and the %zone, and the zone is shown by interface
    // name.
    EXPECT_EQ(endpointText(scoped), "[fe80::1%lo]:7");
    EXPECT_EQ(ipText(scoped), "fe80::1");  // the zone is never part of the address text
}

}  // namespace
}  // namespace ramblet
