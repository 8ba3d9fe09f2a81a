// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "duration.hpp"
#include "pingargs.hpp"

namespace ramblet {
namespace {

using std::chrono::nanoseconds;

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

TEST(PingArguments, FillTheSettings) {
    const std::vector<std::string_view> args{"-c", "3",     "--i=10ms", "-s", "1400", "-W", "0.2",
                                             "-w=5s", "-q", "-json",    "-6", "[::1]:7"};
    const auto parsed = parsePingArgs(args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->count, 3);
    EXPECT_EQ(parsed->interval, std::chrono::milliseconds(10));
    EXPECT_EQ(parsed->size, 1400);
    EXPECT_EQ(parsed->wait, std::chrono::milliseconds(200));
    EXPECT_EQ(parsed->deadline, std::chrono::seconds(5));
    EXPECT_TRUE(parsed->quiet && parsed->json && parsed->ipv6Only && !parsed->ipv4Only && !parsed->mtu);
    EXPECT_EQ(parsed->target.host, "::1");
    EXPECT_EQ(parsed->target.port, 7);

    const std::vector<std::string_view> plain{"localhost"};
    const auto defaults = parsePingArgs(plain);
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->count, 0);
    EXPECT_EQ(defaults->interval, std::chrono::seconds(1));
    EXPECT_EQ(defaults->wait, std::chrono::seconds(1));
    EXPECT_EQ(defaults->size, 64);
    EXPECT_EQ(defaults->target.port, 9596);
}

TEST(PingArguments, UsageErrorsSayWhatIsWrong) {
    struct Case {
        std::vector<std::string_view> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "missing HOST[:PORT]"},
        {{"-c", "2"}, "missing HOST[:PORT]"},
        {{"host", "-c", "2"}, "unexpected argument after HOST[:PORT]: \"-c\""},
        {{"-x", "host"}, "flag provided but not defined: -x"},
        {{"-c"}, "flag needs an argument: -c"},
        {{"-c", "-1", "host"}, "invalid value \"-1\" for flag -c: value out of range"},
        {{"-c=two", "host"}, "invalid value \"two\" for flag -c: parse error"},
        {{"-i", "-10ms", "host"}, "invalid value \"-10ms\" for flag -i: parse error"},
        {{"-i", "10 ms", "host"}, "invalid value \"10 ms\" for flag -i: parse error"},
        {{"-W", "0", "host"}, "invalid value \"0\" for flag -W: value out of range"},
        {{"-w", "1e9", "host"}, "invalid value \"1e9\" for flag -w: parse error"},
        {{"-w", "9999999999s", "host"}, "invalid value \"9999999999s\" for flag -w: value out of range"},
        {{"-s", "23", "host"}, "invalid value \"23\" for flag -s: value out of range"},
        {{"-s", "65528", "host"}, "invalid value \"65528\" for flag -s: value out of range"},
        {{"-4", "-s", "65508", "host"}, "invalid value \"65508\" for flag -s: value out of range"},
        {{"-q=maybe", "host"}, "invalid boolean value \"maybe\" for -q: parse error"},
        {{"-4", "-6", "host"}, "-4 and -6 exclude each other"},
        {{"host:99999"}, "invalid target \"host:99999\": invalid port 99999"},
        {{"--", "a", "b"}, "unexpected argument after HOST[:PORT]: \"b\""},
    };
    for (const Case& c : cases) {
        const auto parsed = parsePingArgs(c.args);
        ASSERT_FALSE(parsed.has_value()) << c.message;
        EXPECT_FALSE(parsed.error().help);
        EXPECT_EQ(parsed.error().message, c.message);
    }
    for (const std::string_view help : {"-h", "--help", "-help=1"}) {
        const std::vector<std::string_view> args{"-c", "1", help, "-x"};
        const auto parsed = parsePingArgs(args);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_TRUE(parsed.error().help) << help;
    }
}

}  // namespace
}  // namespace ramblet
