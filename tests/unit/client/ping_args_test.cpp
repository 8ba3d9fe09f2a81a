// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "duration.hpp"
#include "pingargs.hpp"

namespace ramblet {
namespace {

using std::chrono::nanoseconds;

// Each pair is a text and the nanoseconds it must give. A bare number is seconds ("2" is
// 2,000,000,000 ns), and one side of the point may be empty but not both. Digits finer than a
// nanosecond are dropped, and the top value, 9223372036.854775807s, is exactly INT64_MAX.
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

// Only overflow is a range error; signs, spaces, upper-case or compound units, exponents, hex and
// a lone point are syntax errors. 9223372036.854775808s is one nanosecond past INT64_MAX, and
// 2562048h, 2562048 × 3600 s, is just over it too.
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
        // The streamed message is built only when the assertion fails, which is the one case where
        // parsed has a value to print.
        ASSERT_FALSE(parsed.has_value()) << text << " gave " << parsed->count();
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

// Seconds never turn into minutes (120 s prints as "120s"), and zero still carries a unit. Each
// text must also parse back to its own count, so printing and parsing agree.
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

// Without a port, the target gets 9596. An unbracketed host with several colons, like "::1", is
// taken whole. Brackets let an IPv6 host carry a port, a %zone stays part of the host, and "0009"
// reads as 9.
TEST(PingTarget, SplitsHostAndPort) {
    struct Case {
        std::string_view text;
        std::string host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"example.test", "example.test", 9596}, {"127.0.0.1:7", "127.0.0.1", 7},  {"[::1]:65535", "::1", 65535},
        {"[::1]", "::1", 9596},                 {"::1", "::1", 9596},             {"fe80::1%lo", "fe80::1%lo", 9596},
        {"[fe80::1%lo]:9", "fe80::1%lo", 9},    {"localhost:0009", "localhost", 9},
    };
    for (const Case& c : cases) {
        const auto target = parseTarget(c.text);
        ASSERT_TRUE(target.has_value()) << c.text << ": " << target.error();
        EXPECT_EQ(target->host, c.host) << c.text;
        EXPECT_EQ(target->port, c.port) << c.text;
    }
}

// Reasons are compared as exact text. A bad port is echoed in its message, and an empty host is
// refused whether or not it is bracketed.
TEST(PingTarget, RefusesWhatIsNotHostAndPort) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "missing host"},           {":9", "missing host"},              {"[]:9", "missing host"},
        {"host:", "missing port after ':'"}, {"[::1]:", "missing port after ':'"}, {"[::1", "missing ']' in address"},
        {"[::1]9", "unexpected text after ']'"}, {"host:0", "invalid port 0"},  {"host:65536", "invalid port 65536"},
        {"host:-1", "invalid port -1"}, {"host:0x10", "invalid port 0x10"},  {"host:123456", "invalid port 123456"},
    };
    for (const auto& [text, reason] : cases) {
        const auto target = parseTarget(text);
        ASSERT_FALSE(target.has_value()) << text;
        EXPECT_EQ(target.error(), reason) << text;
    }
}

}  // namespace
}  // namespace ramblet
