// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "proberequest.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

// Queries as a scrape sends them, each to the plan it must give.
TEST(ProbeQuery, GivesThePlanAsked) {
    struct Case {
        std::string_view query;
        std::string host;
        std::uint16_t port;
        std::int64_t count;
        std::chrono::nanoseconds interval, wait;
        std::int64_t size;
    };
    const Case cases[] = {
        {"target=127.0.0.1:9596", "127.0.0.1", 9596, 3, 100ms, 1s, 64},
        {"target=echo.test", "echo.test", 9596, 3, 100ms, 1s, 64},
        // Prometheus encodes the brackets and colons of an IPv6 target.
        {"target=%5B%3A%3A1%5D%3A7", "::1", 7, 3, 100ms, 1s, 64},
        {"count=5&target=h:9&interval=20ms&wait=1.5s&size=1200", "h", 9, 5, 20ms, 1500ms, 1200},
        {"target=h&count=1000&interval=1ms&wait=1ms&size=24&flows=1", "h", 9596, 1000, 1ms, 1ms, 24},
        {"target=h&interval=10s&wait=10s&size=65507", "h", 9596, 3, 10s, 10s, 65507},
        // Empty pieces, as a trailing '&' leaves, are nothing.
        {"&target=h&&count=2&", "h", 9596, 2, 100ms, 1s, 64},
    };
    for (const Case& c : cases) {
        const auto plan = parseProbeQuery(c.query);
        ASSERT_TRUE(plan.has_value()) << c.query << ": " << plan.error();
        EXPECT_EQ(plan->target.host, c.host) << c.query;
        EXPECT_EQ(plan->target.port, c.port) << c.query;
        EXPECT_EQ(plan->count, c.count) << c.query;
        EXPECT_EQ(plan->interval, c.interval) << c.query;
        EXPECT_EQ(plan->wait, c.wait) << c.query;
        EXPECT_EQ(plan->size, c.size) << c.query;
        EXPECT_EQ(plan->flows, 1) << c.query;
    }
}

// Each refusal is one line that names the parameter and, for a number, its range.
TEST(ProbeQuery, RefusesWithTheReason) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "target: missing (/probe?target=HOST[:PORT])"},
        {"count=3", "target: missing (/probe?target=HOST[:PORT])"},
        {"target=", "target: \"\": missing host"},
        {"target=h:0", "target: \"h:0\": invalid port 0"},
        {"target=h&target=g", "target: given more than once"},
        {"target=h&count=0", "count: 0 is below 1 (1 to 1000)"},
        {"target=h&count=1001", "count: 1001 is above 1000 (1 to 1000)"},
        {"target=h&count=99999999999999999999", "count: 99999999999999999999 is above 1000 (1 to 1000)"},
        {"target=h&count=-1", "count: \"-1\" is not a whole number"},
        {"target=h&count=3x", "count: \"3x\" is not a whole number"},
        {"target=h&count=", "count: \"\" is not a whole number"},
        {"target=h&interval=0", "interval: 0 is below 1ms (1ms to 10s)"},
        {"target=h&interval=11s", "interval: 11s is above 10s (1ms to 10s)"},
        {"target=h&wait=soon", "wait: \"soon\" is not a duration (such as 100ms or 1.5s)"},
        {"target=h&wait=1h", "wait: 1h is above 10s (1ms to 10s)"},
        {"target=h&size=23", "size: 23 is below 24 (24 to 65507)"},
        {"target=h&size=65508", "size: 65508 is above 65507 (24 to 65507)"},
        {"target=h&flows=0", "flows: 0 is below 1 (1 to 64)"},
        {"target=h&flows=65", "flows: 65 is above 64 (1 to 64)"},
        {"target=h&module=udp", "unknown parameter \"module\" (known: target, count, interval, wait, size, flows)"},
        {"target=h&Count=3", "unknown parameter \"Count\" (known: target, count, interval, wait, size, flows)"},
        {"target=h%zz", "malformed percent-encoding in \"target=h%zz\""},
        {"target=h%4", "malformed percent-encoding in \"target=h%4\""},
        // A newline in a value stays escaped: the reason is one line.
        {"target=h&count=1%0A2", "count: \"1\\n2\" is not a whole number"},
    };
    for (const auto& [query, reason] : cases) {
        const auto plan = parseProbeQuery(query);
        ASSERT_FALSE(plan.has_value()) << query;
        EXPECT_EQ(plan.error(), reason) << query;
    }
}

TEST(ProbeQuery, DecodesFormComponents) {
    EXPECT_EQ(decodeFormComponent("a+b%20c%2Fd%2f"), "a b c/d/");
    EXPECT_EQ(decodeFormComponent(""), "");
    EXPECT_EQ(decodeFormComponent("%"), std::nullopt);
    EXPECT_EQ(decodeFormComponent("%G0"), std::nullopt);
}

// The time a probe may take is the scrape's timeout (60 s at most) less half a second, 10 s less
// that without the header; a probe whose count x interval + wait is longer is refused with both
// figures.
TEST(ProbeQuery, MustFitTheScrapesTimeout) {
    EXPECT_EQ(probeTimeBudget(std::nullopt), 9500ms);
    EXPECT_EQ(probeTimeBudget("10"), 9500ms);
    EXPECT_EQ(probeTimeBudget("1.5"), 1s);
    EXPECT_EQ(probeTimeBudget("0.2"), 0s);
    EXPECT_EQ(probeTimeBudget("60"), 59500ms);
    EXPECT_EQ(probeTimeBudget("60.001"), 59500ms);
    EXPECT_EQ(probeTimeBudget("20000"), 59500ms);  // a header that would hold a probe's place for hours
    EXPECT_EQ(probeTimeBudget("ten").error(), "X-Prometheus-Scrape-Timeout-Seconds: \"ten\" is not a number of seconds");

    ProbePlan plan;  // 3 x 100ms + 1s
    EXPECT_EQ(longestProbeTime(plan), 1300ms);
    EXPECT_TRUE(fitsTimeBudget(plan, 1300ms).has_value());
    const auto refused = fitsTimeBudget(plan, 1299ms);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "the probe may take 1.3s (count x interval + wait), more than the scrape's timeout allows: 1.299s "
              "(the timeout, at most 60s, less 0.5s)");
    plan.count = 1000, plan.interval = 10s, plan.wait = 10s;  // the largest plan: no overflow
    EXPECT_EQ(longestProbeTime(plan), 10010s);
}

}  // namespace
}  // namespace ramblet
