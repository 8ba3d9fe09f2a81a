// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "pingargs.hpp"
#include "saturating.hpp"

namespace ramblet {
namespace {

// A target without a port gets 9596. An unbracketed multi-colon host is taken whole, brackets let
// an IPv6 host carry a port, a %zone stays in the host, and leading zeros in a port are accepted.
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
        // target.error() is streamed only on failure, which is exactly when there is no value.
        ASSERT_TRUE(target.has_value()) << c.text << ": " << target.error();
        EXPECT_EQ(target->host, c.host) << c.text;
        EXPECT_EQ(target->port, c.port) << c.text;
    }
}

// Reasons are compared as exact text. A bad port, whether zero, above 65535, negative or hex, is
// echoed in the message.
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

// A value may follow its flag or come after =, and one or two dashes work alike ("--i=10ms",
// "-json"). A bare -W 0.2 is seconds, so it gives 200 ms.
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

    // With only a host, the defaults apply: count 0, 1 s interval and wait, 64-byte size and port
    // 9596.
    const std::vector<std::string_view> plain{"localhost"};
    const auto defaults = parsePingArgs(plain);
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->count, 0);
    EXPECT_EQ(defaults->interval, std::chrono::seconds(1));
    EXPECT_EQ(defaults->wait, std::chrono::seconds(1));
    EXPECT_EQ(defaults->size, 64);
    EXPECT_EQ(defaults->target.port, 9596);
}

// Messages are compared exactly. Parsing stops at the host, so any later flag is an unexpected
// argument. After "--", "a" becomes the target and "b" is extra. Unreadable text is a parse error,
// and a readable value outside its limits is a range error: -W 0, count −1, sizes 23 and 65528,
// and 65508 once -4 is given.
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
    // Help, also written as -help=1, sets help even with -x after it.
    for (const std::string_view help : {"-h", "--help", "-help=1"}) {
        const std::vector<std::string_view> args{"-c", "1", help, "-x"};
        const auto parsed = parsePingArgs(args);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_TRUE(parsed.error().help) << help;
    }
}

// The three duration flags accept up to 720 h, which is 2,592,000 s, and refuse one nanosecond
// more. 9223372036s and 2562047h parse but exceed that cap. The saturating helpers clamp at the
// int64 limits.
TEST(PingBounds, DurationsStopAtThirtyDaysAndClockSumsSaturate) {
    const std::pair<std::string_view, bool> cases[] = {
        {"720h", true}, {"2592000s", true}, {"2592000.000000001s", false}, {"721h", false},
        {"9223372036s", false}, {"2562047h", false},
    };
    for (const auto& [text, accepted] : cases)
        for (const std::string_view flag : {"-i", "-W", "-w"}) {
            const std::vector<std::string_view> args{flag, text, "host"};
            EXPECT_EQ(parsePingArgs(args).has_value(), accepted) << flag << " " << text;
        }
    EXPECT_EQ(saturatingAdd(INT64_MAX - 5, 10), INT64_MAX);
    EXPECT_EQ(saturatingAdd(INT64_MIN + 5, -10), INT64_MIN);
    EXPECT_EQ(saturatingAdd(5, 10), 15);
    EXPECT_EQ(saturatingSub(INT64_MIN + 5, 10), INT64_MIN);
    EXPECT_EQ(saturatingSub(10, 5), 5);
}

}  // namespace
}  // namespace ramblet
