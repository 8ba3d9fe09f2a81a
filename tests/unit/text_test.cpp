// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdlib>
#include <ctime>

#include "echo.hpp"
#include "format.hpp"
#include "harness.hpp"
#include "netaddr.hpp"
#include "operror.hpp"
#include "timetext.hpp"

namespace ramblet {
namespace {

using test::loopback4;
using test::loopback6;

// Sets the process's zone for one test and puts it back afterwards.
class LocalZone {
public:
    // Keeps any current TZ, then sets the new zone; tzset makes local-time conversions pick it up.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts TZ back, or removes it if it was unset, and rereads it so no zone leaks into later
    // tests.
    ~LocalZone() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

// ipText prints only the address: hex in lower case without leading zeros, the longest run of two
// or more zero groups replaced by ::, and IPv4-mapped addresses as dotted IPv4, while
// IPv4-compatible ones stay IPv6.
TEST(AddressText, IPv6IsCanonicalAndMappedIPv4IsDotted) {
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

// endpointText brackets IPv6 before the port, but prints a mapped address as plain IPv4 without
// brackets.
TEST(AddressText, EndpointsBracketIPv6AndShowTheZone) {
    EXPECT_EQ(endpointText(loopback4(9596, "127.0.0.1")), "127.0.0.1:9596");
    EXPECT_EQ(endpointText(loopback6(9596, "::")), "[::]:9596");
    EXPECT_EQ(endpointText(loopback6(40000, "::ffff:127.0.0.2")), "127.0.0.2:40000");
    in6_addr linkLocal{};
    ::inet_pton(AF_INET6, "fe80::1", &linkLocal);
    // if_nametoindex returns 0 when there is no interface of that name, so the test stops here on
    // a host without lo.
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    const Endpoint scoped = ipv6Endpoint(linkLocal, 7, lo);
    // The scope index is printed as its interface name after %, inside the brackets.
    EXPECT_EQ(endpointText(scoped), "[fe80::1%lo]:7");
    EXPECT_EQ(ipText(scoped), "fe80::1");  // the zone is never part of the address text
}

// describe writes the operation, udp, the endpoints that are present (first->second when both are
// set) and the failing call, then the errno text in lower case.
TEST(ErrorText, DescribesTheOperationInLowerCase) {
    EXPECT_EQ(describe(OpError{"listen", std::nullopt, loopback4(9596, "0.0.0.0"), "bind", EADDRINUSE}),
              "listen udp 0.0.0.0:9596: bind: address already in use");
    EXPECT_EQ(describe(OpError{"listen", std::nullopt, loopback4(80, "0.0.0.0"), "bind", EACCES}),
              "listen udp 0.0.0.0:80: bind: permission denied");
    EXPECT_EQ(describe(OpError{"read", loopback6(9596, "::"), std::nullopt, "recvfrom", ENOMEM}),
              "read udp [::]:9596: recvfrom: cannot allocate memory");
    EXPECT_EQ(describe(OpError{"write", loopback6(9596, "::"), loopback6(4000, "::ffff:127.0.0.1"), "sendto", EPERM}),
              "write udp [::]:9596->127.0.0.1:4000: sendto: operation not permitted");
    EXPECT_EQ(describe(OpError{"write", loopback6(9596, "::"), loopback6(4000, "::1"), "sendto", EMSGSIZE}),
              "write udp [::]:9596->[::1]:4000: sendto: message too long");
}

// %s of an endpoint prints only its address, %v an OpError as describe gives it, %q a quoted
// string with inner quotes escaped, and %% one percent sign.
TEST(Format, ExpandsEachPlaceholderKind) {
    const Endpoint peer = loopback6(5000, "::ffff:127.0.0.1");
    const OpError error{"read", loopback6(1, "::"), std::nullopt, "recvfrom", EAGAIN};
    const FormatArg args[] = {FormatArg(-42), FormatArg("text"), FormatArg(peer), FormatArg(error), FormatArg("a\"b")};
    EXPECT_EQ(expandFormat("%d|%s|%s|%v|%q|100%%", args),
              "-42|text|127.0.0.1|read udp [::]:1: recvfrom: resource temporarily unavailable|\"a\\\"b\"|100%");
    // placeholderCount runs at compile time and counts neither %% nor a lone % at the end.
    static_assert(placeholderCount("%d|%s|%v|%q|100%%") == 4);
    static_assert(placeholderCount("no values, 100%") == 0);
    EXPECT_EQ(expandFormat("no values", {}), "no values");
    // With fewer args than placeholders, the unfilled %d becomes %!d(MISSING) instead of failing.
    EXPECT_EQ(expandFormat("%d and %d", std::span(args, 1)), "-42 and %!d(MISSING)");
}

TEST(TimeText, LogStampShowsTheLocalClockOfTheZone) {
    const std::time_t instant = 1'767'225'599;  // 2025-12-31 23:59:59 UTC
    {
        const LocalZone zone("UTC");
        EXPECT_EQ(logTimestamp(instant), "2025/12/31 23:59:59 ");
        EXPECT_EQ(logTimestamp(instant + 1), "2026/01/01 00:00:00 ");  // just after midnight: the new date
    }
    const LocalZone zone("Asia/Kolkata");
    // At +05:30 the same instant passes midnight into the next day.
    EXPECT_EQ(logTimestamp(instant), "2026/01/01 05:29:59 ");
}

// Z marks a zero offset; St_Johns shows a negative half-hour offset, and the Berlin pair, one
// second apart, straddles the change.
TEST(TimeText, Rfc3339CarriesTheZoneOffset) {
    struct Case {
        const char* zone;
        std::int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {"UTC", 0, "1970-01-01T00:00:00Z"},
        {"Asia/Kolkata", 1'767'225'599, "2026-01-01T05:29:59+05:30"},
        {"America/St_Johns", 1'767'225'599, "2025-12-31T20:29:59-03:30"},
        // Berlin moved from +01:00 to +02:00 at 2026-03-29 01:00 UTC.
        {"Europe/Berlin", 1'774'745'999, "2026-03-29T01:59:59+01:00"},
        {"Europe/Berlin", 1'774'746'000, "2026-03-29T03:00:00+02:00"},
    };
    for (const Case& c : cases) {
        // Each case's guard restores TZ when the iteration ends, before the next zone is set.
        const LocalZone zone(c.zone);
        EXPECT_EQ(rfc3339(c.seconds), c.text) << c.zone;
    }
    EXPECT_STREQ(zeroTimeText, "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace ramblet
