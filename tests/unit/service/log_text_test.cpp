// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "format.hpp"
#include "harness.hpp"
#include "log.hpp"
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
    // tzset makes the C library read TZ again, since it would not notice the change otherwise.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Restoring and calling tzset again keeps the test's zone from leaking into later tests.
    ~LocalZone() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was unset, so the destructor removes it instead of setting it.
    std::optional<std::string> saved_;
};

// The expected texts show the layout "operation udp addresses: call: error text". A lone address
// is printed alone, and with two the second field comes first and the third follows "->". IPv6
// addresses are bracketed, and mapped IPv4 is shown plain.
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

// The same placeholder checks as in the format tests, but with wrapped log values in the %s and %v
// places.
TEST(Format, ExpandsEachPlaceholderKind) {
    const Endpoint peer = loopback6(5000, "::ffff:127.0.0.1");
    const OpError error{"read", loopback6(1, "::"), std::nullopt, "recvfrom", EAGAIN};
    const FormatArg args[] = {FormatArg(-42), FormatArg("text"), logArg(peer), logArg(error), FormatArg("a\"b")};
    EXPECT_EQ(expandFormat("%d|%s|%s|%v|%q|100%%", args),
              "-42|text|127.0.0.1|read udp [::]:1: recvfrom: resource temporarily unavailable|\"a\\\"b\"|100%");
    static_assert(placeholderCount("%d|%s|%v|%q|100%%") == 4);
    static_assert(placeholderCount("no values, 100%") == 0);
    EXPECT_EQ(expandFormat("no values", {}), "no values");
    EXPECT_EQ(expandFormat("%d and %d", std::span(args, 1)), "-42 and %!d(MISSING)");
}

// The stamp is year/month/day and a 24-hour time with a trailing space, in the zone's local clock.
TEST(TimeText, LogStampShowsTheLocalClockOfTheZone) {
    const std::time_t instant = 1'767'225'599;  // 2025-12-31 23:59:59 UTC
    {
        // The block ends this zone, restoring TZ, before the second zone is set.
        const LocalZone zone("UTC");
        EXPECT_EQ(logTimestamp(instant), "2025/12/31 23:59:59 ");
        // One second later, the clock rolls over into a new year.
        EXPECT_EQ(logTimestamp(instant + 1), "2026/01/01 00:00:00 ");  // just after midnight: the new date
    }
    const LocalZone zone("Asia/Kolkata");
    // The +05:30 offset pushes the same instant into the next day.
    EXPECT_EQ(logTimestamp(instant), "2026/01/01 05:29:59 ");
}

// A zero offset is written as Z, and other offsets as a sign with hours and minutes, such as
// +05:30 or -03:30.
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
        // The zone is made and undone on each pass, so each row starts from the process's own TZ.
        const LocalZone zone(c.zone);
        EXPECT_EQ(rfc3339(c.seconds), c.text) << c.zone;
    }
    // The zero time is written in UTC with a Z, not in the local zone.
    EXPECT_STREQ(zeroTimeText, "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace ramblet
