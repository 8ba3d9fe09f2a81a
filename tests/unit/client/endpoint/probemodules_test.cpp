// SPDX-License-Identifier: MIT
// A request applied to the modules: which module it gets, what it may change of it, and the
// values every module key takes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <string_view>
#include <vector>

#include "probemodules.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

// Parses the query, then plans it against the modules; a parse failure is marked "the query
// itself: ", so each expected reason below without that mark comes from planProbe, the refusals of
// values such as count=-1 among them.
std::expected<ProbePlan, std::string> plan(const std::vector<ProbeModule>& modules, std::string_view query) {
    const auto request = parseProbeQuery(query);
    if (!request) return std::unexpected("the query itself: " + request.error());
    return planProbe(modules, *request);
}

// Builds a module as a file would: the name, a default ProbePlan and the overrides mask, then each
// key and text set through setModuleValue in order; a refused value fails the test, and the module
// is still returned with the rest applied.
ProbeModule module(std::string name, std::uint8_t overrides, const std::vector<std::pair<std::string, std::string>>& values) {
    ProbeModule made{std::move(name), ProbePlan{}, overrides};
    // The name is read from made.name, since the parameter has been moved from.
    made.values.module = made.name;
    for (const auto& [key, text] : values) {
        const auto set = setModuleValue(made.values, key, text);
        EXPECT_TRUE(set.has_value()) << key << ": " << set.error();
    }
    return made;
}

// Without a file there is the module `default`: today's values, every parameter open, so that the
// queries scrapes send today are taken as they were.
TEST(ProbeModules, TheDefaultModuleTakesEveryQueryAsBefore) {
    // One query and the values its plan should end with.
    struct Case {
        std::string_view query;
        std::int64_t count;
        std::chrono::nanoseconds interval, wait;
        std::int64_t size, flows;
    };
    // The third and fourth cases sit at the edges of the ranges (count 1000, interval and wait at
    // 1ms or 10s, size 24 or 65507, flows 64) and must all be taken; the last names default
    // outright.
    const Case cases[] = {
        {"target=127.0.0.1:9596", 3, 100ms, 1s, 64, 1},
        {"count=5&target=h:9&interval=20ms&wait=1.5s&size=1200", 5, 20ms, 1500ms, 1200, 1},
        {"target=h&count=1000&interval=1ms&wait=1ms&size=24&flows=64", 1000, 1ms, 1ms, 24, 64},
        {"target=h&interval=10s&wait=10s&size=65507", 3, 10s, 10s, 65507, 1},
        {"target=h&module=default&count=2", 2, 100ms, 1s, 64, 1},
    };
    // Only the built-in module, as when no file is given.
    const std::vector<ProbeModule> modules = {defaultModule()};
    for (const Case& c : cases) {
        const auto planned = plan(modules, c.query);
        ASSERT_TRUE(planned.has_value()) << c.query << ": " << planned.error();
        EXPECT_EQ(planned->module, "default") << c.query;
        EXPECT_EQ(planned->count, c.count) << c.query;
        EXPECT_EQ(planned->interval, c.interval) << c.query;
        EXPECT_EQ(planned->wait, c.wait) << c.query;
        EXPECT_EQ(planned->size, c.size) << c.query;
        EXPECT_EQ(planned->flows, c.flows) << c.query;
        // The default plan sets no tos, ttl, source port or round-trip limit; each reads as false
        // while unset.
        EXPECT_FALSE(planned->tos || planned->ttl || planned->sourcePort || planned->conditions.maxRoundTrip) << c.query;
        // A max loss of 1.0 is the whole share, so the default module sets no loss limit below
        // 100%.
        EXPECT_EQ(planned->conditions.maxLoss, 1.0) << c.query;
        EXPECT_EQ(planned->preferredFamily, FamilyAsked::any) << c.query;
    }
}

// The refusals of values out of range are those the query parameters always had.
TEST(ProbeModules, RefusesAValueOutOfRangeWithTheRange) {
    // Each query and its exact reason: a number too big for any integer, 99999999999999999999, is
    // still reported as above 1000, while a minus sign or trailing letter makes it not a whole
    // number.
    const std::pair<std::string_view, std::string_view> cases[] = {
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
        // A newline in a value stays escaped: the reason is one line.
        {"target=h&count=1%0A2", "count: \"1\\n2\" is not a whole number"},
    };
    // The default lets every parameter change, so each refusal here is of the value alone.
    const std::vector<ProbeModule> modules = {defaultModule()};
    for (const auto& [query, reason] : cases) {
        const auto planned = plan(modules, query);
        ASSERT_FALSE(planned.has_value()) << query;
        EXPECT_EQ(planned.error(), reason) << query;
    }
}

// module= picks a module, none picks `default` (else the first); a request changes only what its
// module lets it, and every refusal names what there is to choose.
TEST(ProbeModules, PicksTheModuleAndKeepsWhatItFixes) {
    // Overrides 0: a request may change nothing of strict.
    const ProbeModule strict = module("strict", 0,
                                      {{"count", "5"}, {"interval", "20ms"}, {"tos", "0xb8"}, {"ttl", "9"},
                                       {"preferred_ip_family", "ip6"}, {"max_loss", "0.05"}, {"max_round_trip", "200ms"}});
    // Mask 0b00101 lets a request change count and wait, as the refusal below lists, and fixes
    // interval, size and flows; with flows 4 from source port 40000, its ports run 40000 to 40003.
    const ProbeModule open = module("open", 0b00101, {{"count", "7"}, {"source_port", "40000"}, {"flows", "4"}});
    // everyOverride opens all five parameters; source port 65530 leaves room for six flows, 65530
    // to 65535.
    const ProbeModule wide = module("wide", everyOverride, {{"source_port", "65530"}});
    // default is second here, yet a request without module= still gets it; in withoutDefault there
    // is none, and the first, open, is taken.
    const std::vector<ProbeModule> withDefault = {strict, defaultModule(), open, wide};
    const std::vector<ProbeModule> withoutDefault = {open, strict};

    struct Case {
        const std::vector<ProbeModule>* modules;
        std::string_view query;
        std::string module;  // empty: refused with `reason`
        std::int64_t count = 0;
        std::string reason;
    };
    // Each case gives the list, the query, and the module and count it should plan, or an empty
    // module and the reason; count=9 on open is taken because open lets count change, replacing
    // its 7.
    const Case cases[] = {
        {&withDefault, "target=h", "default", 3, ""},
        {&withoutDefault, "target=h", "open", 7, ""},
        {&withDefault, "target=h&module=strict", "strict", 5, ""},
        {&withDefault, "target=h&module=open&count=2&wait=50ms", "open", 2, ""},
        {&withoutDefault, "target=h&count=9", "open", 9, ""},
        {&withDefault, "target=h&module=strict&count=1", "", 0,
         "count: module strict fixes count, interval, wait, size, flows (a request may change none)"},
        {&withDefault, "target=h&module=open&flows=2", "", 0,
         "flows: module open fixes interval, size, flows (a request may change count, wait)"},
        {&withDefault, "target=h&module=udp", "", 0, "unknown module \"udp\" (known: strict, default, open, wide)"},
        {&withoutDefault, "target=h&module=default", "", 0, "unknown module \"default\" (known: open, strict)"},
        {&withDefault, "target=h&module=", "", 0, "unknown module \"\" (known: strict, default, open, wide)"},
        // Allowed, but out of range, or past the last port with the module's fixed source ports.
        {&withDefault, "target=h&module=open&count=0", "", 0, "count: 0 is below 1 (1 to 1000)"},
        {&withDefault, "target=h&module=wide&flows=6", "wide", 3, ""},
        {&withDefault, "target=h&module=wide&flows=7", "", 0, "source_port 65530 with flows 7 goes past port 65535"},
    };
    for (const Case& c : cases) {
        const auto planned = plan(*c.modules, c.query);
        // A refused case checks only its reason.
        if (c.module.empty()) {
            ASSERT_FALSE(planned.has_value()) << c.query;
            EXPECT_EQ(planned.error(), c.reason) << c.query;
            continue;
        }
        ASSERT_TRUE(planned.has_value()) << c.query << ": " << planned.error();
        EXPECT_EQ(planned->module, c.module) << c.query;
        EXPECT_EQ(planned->count, c.count) << c.query;
        // The host is split from target=h, which carries no port.
        EXPECT_EQ(planned->target.host, "h") << c.query;
    }

    // Every value of the module reaches the plan, and the request's target and debug with them.
    const auto planned = plan(withDefault, "target=echo.test:7&module=strict&debug=true");
    ASSERT_TRUE(planned.has_value()) << planned.error();
    // targetText keeps the target as the query wrote it, while target holds it parsed, port 7
    // apart.
    EXPECT_EQ(planned->targetText, "echo.test:7");
    EXPECT_EQ(planned->target.port, 7);
    EXPECT_TRUE(planned->debug);
    EXPECT_EQ(planned->interval, 20ms);
    EXPECT_EQ(planned->tos, 0xb8);
    EXPECT_EQ(planned->ttl, 9);
    EXPECT_EQ(planned->preferredFamily, FamilyAsked::ipv6);
    EXPECT_EQ(planned->conditions.maxLoss, 0.05);
    EXPECT_EQ(planned->conditions.maxRoundTrip, 200ms);
    // probeValuesText lists values in one fixed key order: wait and size are the default plan's,
    // tos is shown in hex, and an unset value such as source_port is left out.
    EXPECT_EQ(probeValuesText(*planned),
              "count=5 interval=20ms wait=1s size=64 flows=1 tos=0xb8 ttl=9 preferred_ip_family=ip6 max_loss=0.05 "
              "max_round_trip=200ms");
    // open fixes its source port and flow count, so a request naming neither gets 40000 and 4.
    const auto fixedPorts = plan(withDefault, "target=h&module=open");
    ASSERT_TRUE(fixedPorts.has_value());
    EXPECT_EQ(fixedPorts->sourcePort, 40000);
    EXPECT_EQ(fixedPorts->flows, 4);
    // Names in list order, then the module a request without module= gets: the one named default
    // if any, else the first.
    EXPECT_EQ(moduleNamesText(withDefault), "strict, default, open, wide (without module=: default)");
    EXPECT_EQ(moduleNamesText(withoutDefault), "open, strict (without module=: open)");
}

// The keys only a module sets, in the ranges of the command line's -Q and -t and their own.
TEST(ProbeModules, TakesEachKeyWithinItsRange) {
    // A key, its text, and the reason it is refused with, or empty when it is taken.
    struct Case {
        std::string_view key, text;
        std::string reason;  // empty: taken
    };
    // tos takes decimal or hex after 0x or 0X, and "0x" with no digits is no number; max_loss
    // takes plain decimals only, refusing "-0", "nan", exponent forms and a lone "."; overrides is
    // listed among the known keys yet refused here, and keys match case exactly.
    const Case cases[] = {
        {"tos", "0", ""},
        {"tos", "184", ""},
        {"tos", "0xb8", ""},
        {"tos", "0XFF", ""},
        {"tos", "256", "tos: 256 is above 255 (0 to 255)"},
        {"tos", "0x100", "tos: 0x100 is above 255 (0 to 255)"},
        {"tos", "0x", "tos: \"0x\" is not a number (decimal, or hex after 0x)"},
        {"tos", "-1", "tos: \"-1\" is not a whole number"},
        {"ttl", "1", ""},
        {"ttl", "255", ""},
        {"ttl", "0", "ttl: 0 is below 1 (1 to 255)"},
        {"ttl", "256", "ttl: 256 is above 255 (1 to 255)"},
        {"preferred_ip_family", "ip4", ""},
        {"preferred_ip_family", "ip6", ""},
        {"preferred_ip_family", "ipv4", "preferred_ip_family: \"ipv4\" is neither ip4 nor ip6"},
        {"preferred_ip_family", "", "preferred_ip_family: \"\" is neither ip4 nor ip6"},
        {"source_port", "1024", ""},
        {"source_port", "65535", ""},
        {"source_port", "1023", "source_port: 1023 is below 1024 (1024 to 65535)"},
        {"source_port", "65536", "source_port: 65536 is above 65535 (1024 to 65535)"},
        {"max_loss", "0", ""},
        {"max_loss", "0.05", ""},
        {"max_loss", "1", ""},
        {"max_loss", "1.5", "max_loss: 1.5 is above 1 (0 to 1)"},
        {"max_loss", "5%", "max_loss: \"5%\" is not a number (a share from 0 to 1, such as 0.05)"},
        {"max_loss", "-0", "max_loss: \"-0\" is not a number (a share from 0 to 1, such as 0.05)"},
        {"max_loss", "nan", "max_loss: \"nan\" is not a number (a share from 0 to 1, such as 0.05)"},
        {"max_loss", "1e-2", "max_loss: \"1e-2\" is not a number (a share from 0 to 1, such as 0.05)"},
        {"max_loss", ".", "max_loss: \".\" is not a number (a share from 0 to 1, such as 0.05)"},
        {"max_round_trip", "1us", ""},
        {"max_round_trip", "0.2", ""},
        {"max_round_trip", "0", "max_round_trip: 0 is below 1us (1us to 10s)"},
        {"max_round_trip", "11s", "max_round_trip: 11s is above 10s (1us to 10s)"},
        {"overrides", "count",
         "unknown key \"overrides\" (known: count, interval, wait, size, flows, tos, ttl, preferred_ip_family, "
         "source_port, max_loss, max_round_trip, overrides)"},
        {"Count", "3",
         "unknown key \"Count\" (known: count, interval, wait, size, flows, tos, ttl, preferred_ip_family, "
         "source_port, max_loss, max_round_trip, overrides)"},
    };
    // Each case gets a fresh ProbePlan, so a value set by one case cannot carry into the next.
    for (const Case& c : cases) {
        ProbePlan values;
        const auto set = setModuleValue(values, c.key, c.text);
        // An unexpected acceptance compares as "taken", which the failure message then shows.
        if (c.reason.empty())
            EXPECT_TRUE(set.has_value()) << c.key << " " << c.text << ": " << set.error();
        else
            EXPECT_EQ(set.has_value() ? "taken" : set.error(), c.reason) << c.key << " " << c.text;
    }
    // The values themselves: hex 0xb8 is 184, and a bare 0.2 for max_round_trip is read as
    // seconds, 200ms.
    ProbePlan values;
    ASSERT_TRUE(setModuleValue(values, "tos", "0xb8").has_value());
    ASSERT_TRUE(setModuleValue(values, "max_round_trip", "0.2").has_value());
    // maxLoss holds the share as written, 0.25.
    ASSERT_TRUE(setModuleValue(values, "max_loss", "0.25").has_value());
    EXPECT_EQ(values.tos, 184);
    EXPECT_EQ(values.conditions.maxRoundTrip, 200ms);
    EXPECT_EQ(values.conditions.maxLoss, 0.25);
}

// A module's values are described as the file writes them: a small share in plain decimals, which
// max_loss takes back as the same share, never in the exponent form it refuses.
TEST(ProbeModules, DescribesAShareAsMaxLossReadsIt) {
    const std::string smallest = "0." + std::string(323, '0') + "5";  // the least double above 0
    // Small shares that a float format such as %g would print with an exponent (0.00001 as 1e-05),
    // beside ordinary ones; each must come back exactly as given.
    for (const std::string& share : {std::string("0.00001"), std::string("0.0000001"), std::string("0.0001234"),
                                     std::string("0.05"), std::string("0.999"), smallest}) {
        ProbePlan values;
        ASSERT_TRUE(setModuleValue(values, "max_loss", share).has_value()) << share;
        const std::string text = probeValuesText(values);
        const std::size_t at = text.find(" max_loss=");
        ASSERT_NE(at, std::string::npos) << text;
        // at + 10 skips the ten characters of " max_loss="; if max_loss is the last value, find
        // gives npos and the length then runs to the end of the text.
        const std::string written = text.substr(at + 10, text.find(' ', at + 10) - (at + 10));
        // The written text must match the given text digit for digit.
        EXPECT_EQ(written, share);
        ProbePlan again;
        // Reading the written text back gives the same double, so the description sets what was
        // set.
        ASSERT_TRUE(setModuleValue(again, "max_loss", written).has_value()) << written;
        EXPECT_EQ(again.conditions.maxLoss, values.conditions.maxLoss) << share;
    }
}

// An IPv4 endpoint at port 9596 from its dotted text.
Endpoint v4(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return ipv4Endpoint(address, 9596);
}

Endpoint v6(const char* text) {
    in6_addr address{};
    ::inet_pton(AF_INET6, text, &address);
    return ipv6Endpoint(address, 9596);
}

// Addresses as bare IP text, so orders compare as strings.
std::vector<std::string> textsOf(const std::vector<Endpoint>& addresses) {
    std::vector<std::string> texts;
    for (const Endpoint& address : addresses) texts.push_back(ipText(address));
    return texts;
}

// The preferred family first, each family in the resolver's order; the other stays as a fallback.
TEST(ProbeModules, PutsThePreferredFamilyFirst) {
    // The families alternate, so the checks see both that the preferred family moves ahead and
    // that each family keeps its own order.
    const std::vector<Endpoint> resolved = {v6("2001:db8::1"), v4("192.0.2.1"), v6("2001:db8::2"), v4("192.0.2.2")};
    std::vector<Endpoint> addresses = resolved;
    preferFamily(addresses, FamilyAsked::ipv4);
    EXPECT_EQ(textsOf(addresses), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}));
    addresses = resolved;
    preferFamily(addresses, FamilyAsked::ipv6);
    EXPECT_EQ(textsOf(addresses), (std::vector<std::string>{"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"}));
    addresses = resolved;
    // any leaves the resolver's order as it was.
    preferFamily(addresses, FamilyAsked::any);
    EXPECT_EQ(textsOf(addresses), textsOf(resolved));
    // Preferring a family the list lacks leaves the list whole: the other family stays as the
    // fallback.
    std::vector<Endpoint> onlyIPv4 = {v4("192.0.2.9")};
    preferFamily(onlyIPv4, FamilyAsked::ipv6);
    EXPECT_EQ(textsOf(onlyIPv4), (std::vector<std::string>{"192.0.2.9"}));
}

}  // namespace
}  // namespace ramblet
