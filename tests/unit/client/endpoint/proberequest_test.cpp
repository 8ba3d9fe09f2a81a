// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proberequest.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

// Queries as a scrape sends them, each to the request it must give: the target, the module and
// debug apart, the values to change as given, in order (the module they go to checks them).
TEST(ProbeQuery, GivesTheRequestAsked) {
    using Changes = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string_view query;
        std::string host;
        std::uint16_t port;
        std::optional<std::string> module;
        bool debug;
        Changes changes;
    };
    const Case cases[] = {
        {"target=127.0.0.1:9596", "127.0.0.1", 9596, std::nullopt, false, {}},
        {"target=echo.test", "echo.test", 9596, std::nullopt, false, {}},
        // Prometheus encodes the brackets and colons of an IPv6 target.
        {"target=%5B%3A%3A1%5D%3A7", "::1", 7, std::nullopt, false, {}},
        {"count=5&target=h:9&interval=20ms&wait=1.5s&size=1200", "h", 9, std::nullopt, false,
         Changes{{"count", "5"}, {"interval", "20ms"}, {"wait", "1.5s"}, {"size", "1200"}}},
        {"target=h&module=udp_echo&flows=2", "h", 9596, "udp_echo", false, Changes{{"flows", "2"}}},
        // A module's name is any text, encoded as a form encodes it.
        {"target=h&module=a+b%2Fc", "h", 9596, "a b/c", false, {}},
        {"target=h&module=", "h", 9596, "", false, {}},
        {"target=h&debug=true", "h", 9596, std::nullopt, true, {}},
        {"debug=false&target=h", "h", 9596, std::nullopt, false, {}},
        // Empty pieces, as a trailing '&' leaves, are nothing.
        {"&target=h&&count=2&", "h", 9596, std::nullopt, false, Changes{{"count", "2"}}},
        // Values are checked against the module, not here.
        {"target=h&count=0&wait=soon", "h", 9596, std::nullopt, false, Changes{{"count", "0"}, {"wait", "soon"}}},
    };
    for (const Case& c : cases) {
        const auto request = parseProbeQuery(c.query);
        ASSERT_TRUE(request.has_value()) << c.query << ": " << request.error();
        EXPECT_EQ(request->target.host, c.host) << c.query;
        EXPECT_EQ(request->target.port, c.port) << c.query;
        EXPECT_EQ(request->module, c.module) << c.query;
        EXPECT_EQ(request->debug, c.debug) << c.query;
        EXPECT_EQ(request->changes, c.changes) << c.query;
    }
}

// Each refusal is one line that names the parameter and why.
TEST(ProbeQuery, RefusesWithTheReason) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "target: missing (/probe?target=HOST[:PORT])"},
        {"count=3", "target: missing (/probe?target=HOST[:PORT])"},
        {"module=a", "target: missing (/probe?target=HOST[:PORT])"},
        {"target=", "target: \"\": missing host"},
        {"target=h:0", "target: \"h:0\": invalid port 0"},
        {"target=h&target=g", "target: given more than once"},
        // Addresses that are never probed: the request's fault, not the endpoint's.
        {"target=0.0.0.0", "target: 0.0.0.0: an unspecified address names no host to probe"},
        {"target=%5B::ffff:0.0.0.0%5D:7", "target: ::ffff:0.0.0.0: an unspecified address names no host to probe"},
        {"target=%5Bfe80::1%25nosuch0%5D:7", "target: fe80::1%nosuch0: nosuch0 is not an interface"},
        {"target=%5Bfe80::1%25lo%5D:7",
         "target: fe80::1%lo: lo has no link-local address of its own, so nothing on its link can be reached"},
        {"target=h&module=a&module=b", "module: given more than once"},
        {"target=h&count=1&count=1", "count: given more than once"},
        {"target=h&debug=yes", "debug: \"yes\" is not true or false"},
        {"target=h&debug=", "debug: \"\" is not true or false"},
        {"target=h&Count=3", "unknown parameter \"Count\" (known: target, module, debug, count, interval, wait, size, flows)"},
        {"target=h&tos=0", "unknown parameter \"tos\" (known: target, module, debug, count, interval, wait, size, flows)"},
        {"target=h%zz", "malformed percent-encoding in \"target=h%zz\""},
        {"target=h%4", "malformed percent-encoding in \"target=h%4\""},
        // A newline in a name stays escaped: the reason is one line.
        {"target=h&a%0Ab=1", "unknown parameter \"a\\nb\" (known: target, module, debug, count, interval, wait, size, flows)"},
    };
    for (const auto& [query, reason] : cases) {
        const auto request = parseProbeQuery(query);
        ASSERT_FALSE(request.has_value()) << query;
        EXPECT_EQ(request.error(), reason) << query;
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
