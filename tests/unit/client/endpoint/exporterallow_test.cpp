// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "exporterallow.hpp"
#include "pingargs.hpp"

namespace ramblet {
namespace {

Endpoint endpointOf(const char* text, std::uint16_t port = 9596) {
    Endpoint endpoint;
    in_addr v4{};
    in6_addr v6{};
    // inet_pton returns 1 only when the whole text is a valid address of that family.
    if (::inet_pton(AF_INET, text, &v4) == 1) return ipv4Endpoint(v4, port);
    if (::inet_pton(AF_INET6, text, &v6) == 1) return ipv6Endpoint(v6, port);
    ADD_FAILURE() << text;
    return endpoint;
}

// Parses each entry in order. An entry that fails marks the test failed and is left out of the
// list.
std::vector<AllowedPrefix> allowList(std::initializer_list<const char*> texts) {
    std::vector<AllowedPrefix> allowed;
    for (const char* text : texts) {
        const auto prefix = parseAllowedPrefix(text);
        // The message after << is evaluated only when the check fails, so error() is read only
        // when the parse gave no value.
        EXPECT_TRUE(prefix.has_value()) << text << ": " << prefix.error();
        if (prefix) allowed.push_back(*prefix);
    }
    return allowed;
}

// Each form an entry takes, and how it is written back: without ports, the usual echo ports.
TEST(AllowedPrefixes, ReadPrefixesAndPorts) {
    // The written form: a bare address gets /32 or /128, and an entry without ports gets 9596,7. A
    // repeated port is dropped while the first-seen order is kept, so 7,9596,7 becomes 7,9596. An
    // IPv6 prefix is always written in brackets.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"10.96.0.0/12", "10.96.0.0/12:9596,7"},
        {"192.0.2.7", "192.0.2.7/32:9596,7"},
        {"192.0.2.0/24:9596", "192.0.2.0/24:9596"},
        {"192.0.2.0/24:7,9596,7", "192.0.2.0/24:7,9596"},
        {"0.0.0.0/0:65535", "0.0.0.0/0:65535"},
        {"::1", "[::1/128]:9596,7"},
        {"2001:db8::/32", "[2001:db8::/32]:9596,7"},
        {"[2001:db8::/32]", "[2001:db8::/32]:9596,7"},
        {"[2001:db8::/32]:9596,7", "[2001:db8::/32]:9596,7"},
        {"[::1]:5000", "[::1/128]:5000"},
    };
    for (const auto& [text, shown] : cases) {
        const auto prefix = parseAllowedPrefix(text);
        ASSERT_TRUE(prefix.has_value()) << text << ": " << prefix.error();
        EXPECT_EQ(allowedPrefixText(*prefix), shown) << text;
        // Parsing the written form again must give the same text, so writing back is stable after
        // one round.
        const auto again = parseAllowedPrefix(allowedPrefixText(*prefix));
        ASSERT_TRUE(again.has_value()) << shown;
        EXPECT_EQ(allowedPrefixText(*again), shown) << "written back and read again";
    }
}

// Targets inside and outside prefixes of both families, at their edges and at ports given and not;
// an IPv4-mapped IPv6 address is judged as the IPv4 address it reaches, by IPv4 prefixes alone.
TEST(AllowedPrefixes, AllowOnlyWhatTheyCover) {
    const std::vector<AllowedPrefix> allowed =
        allowList({"10.96.0.0/12", "192.0.2.7:53,5000", "2001:db8:1::/48", "::1", "[::ffff:0:0/96]:9", "[2001:db8:2::/48]:4000"});
    struct Case {
        const char* address;
        std::uint16_t port;
        Allowance expected;
    };
    const Case cases[] = {
        {"10.96.0.0", 9596, Allowance::allowed},
        {"10.111.255.255", 7, Allowance::allowed},
        {"10.111.255.255", 9597, Allowance::portOutside},
        {"10.111.255.255", 53, Allowance::portOutside},  // 53 is 192.0.2.7's, not this prefix's
        {"10.112.0.0", 9596, Allowance::addressOutside},
        {"10.95.255.255", 9596, Allowance::addressOutside},
        {"192.0.2.7", 53, Allowance::allowed},
        {"192.0.2.7", 5000, Allowance::allowed},
        {"192.0.2.7", 9596, Allowance::portOutside},
        {"192.0.2.8", 53, Allowance::addressOutside},
        {"127.0.0.1", 9596, Allowance::addressOutside},
        {"::ffff:10.100.0.1", 9596, Allowance::allowed},
        {"::ffff:192.0.2.7", 9596, Allowance::portOutside},
        {"::ffff:127.0.0.1", 9596, Allowance::addressOutside},
        {"::ffff:127.0.0.1", 9, Allowance::addressOutside},  // not by the IPv6 prefix ::ffff:0:0/96
        {"2001:db8:1:ffff::1", 7, Allowance::allowed},
        {"2001:db8:1:ffff::1", 4000, Allowance::portOutside},
        {"2001:db8:2::1", 4000, Allowance::allowed},
        {"2001:db8:2::1", 9596, Allowance::portOutside},
        {"2001:db8:3::1", 9596, Allowance::addressOutside},
        {"::1", 9596, Allowance::allowed},
        {"::2", 9596, Allowance::addressOutside},
        {"::a60:1", 9596, Allowance::addressOutside},  // 10.96.0.1's bits, but an IPv6 address
    };
    // Both calls are checked, so isAllowed holds exactly when the allowance is allowed.
    for (const Case& c : cases) {
        EXPECT_EQ(allowanceOf(allowed, endpointOf(c.address, c.port)), c.expected) << c.address << " port " << c.port;
        EXPECT_EQ(isAllowed(allowed, endpointOf(c.address, c.port)), c.expected == Allowance::allowed) << c.address;
    }
    EXPECT_EQ(portsAllowedAt(allowed, endpointOf("192.0.2.7")), (std::vector<std::uint16_t>{53, 5000}));
    EXPECT_EQ(portsAllowedAt(allowed, endpointOf("::ffff:10.96.0.1")), (std::vector<std::uint16_t>{9596, 7}));
    EXPECT_EQ(portsAllowedAt(allowed, endpointOf("127.0.0.1")), (std::vector<std::uint16_t>{}));
    // Overlapping entries give their ports together.
    const std::vector<AllowedPrefix> overlapping = allowList({"10.0.0.0/8:1,2", "10.1.0.0/16:2,3"});
    // The ports of both covering entries come back together, with 2 once, in the order first seen.
    EXPECT_EQ(portsAllowedAt(overlapping, endpointOf("10.1.0.1")), (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_EQ(allowanceOf(overlapping, endpointOf("10.1.0.1", 3)), Allowance::allowed);
    EXPECT_EQ(allowanceOf(overlapping, endpointOf("10.2.0.1", 3)), Allowance::portOutside);
    // An empty list covers no address.
    EXPECT_EQ(allowanceOf({}, endpointOf("127.0.0.1")), Allowance::addressOutside);
    const std::vector<AllowedPrefix> everything = allowList({"0.0.0.0/0"});
    EXPECT_TRUE(isAllowed(everything, endpointOf("203.0.113.9", 7)));
    EXPECT_FALSE(isAllowed(everything, endpointOf("2001:db8::1", 7)));
}

TEST(AllowedPrefixes, RefuseWhatIsNoPrefix) {
    // Each text must give exactly this message. The length range depends on the family, and a
    // leading plus sign is refused in both a length and a port. Bits set past the length are
    // refused, with the message naming the network. An empty port, whether alone or after a
    // trailing comma, is refused, and brackets are accepted only around IPv6.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"10.0.0.0/33", "--allow: \"10.0.0.0/33\": the length after '/' must be 0 to 32"},
        {"::/129", "--allow: \"::/129\": the length after '/' must be 0 to 128"},
        {"10.0.0.0/", "--allow: \"10.0.0.0/\": the length after '/' must be 0 to 32"},
        {"10.0.0.0/+8", "--allow: \"10.0.0.0/+8\": the length after '/' must be 0 to 32"},
        {"10.0.0.1/8", "--allow: \"10.0.0.1/8\" has bits set beyond its length; the network is 10.0.0.0/8"},
        {"2001:db8::1/32", "--allow: \"2001:db8::1/32\" has bits set beyond its length; the network is 2001:db8::/32"},
        {"cluster", "--allow: \"cluster\" is not an address or prefix (such as 10.96.0.0/12, ::1 or [2001:db8::/32]:9596,7)"},
        {"", "--allow: \"\" is not an address or prefix (such as 10.96.0.0/12, ::1 or [2001:db8::/32]:9596,7)"},
        {"cluster:9596", "--allow: \"cluster:9596\" is not an address or prefix (such as 10.96.0.0/12, ::1 or [2001:db8::/32]:9596,7)"},
        {"10.0.0.0/8:", "--allow: \"10.0.0.0/8:\": \"\" is not a port (1 to 65535; several between commas)"},
        {"10.0.0.0/8:0", "--allow: \"10.0.0.0/8:0\": \"0\" is not a port (1 to 65535; several between commas)"},
        {"10.0.0.0/8:65536", "--allow: \"10.0.0.0/8:65536\": \"65536\" is not a port (1 to 65535; several between commas)"},
        {"10.0.0.0/8:9596,", "--allow: \"10.0.0.0/8:9596,\": \"\" is not a port (1 to 65535; several between commas)"},
        {"10.0.0.0/8:+7", "--allow: \"10.0.0.0/8:+7\": \"+7\" is not a port (1 to 65535; several between commas)"},
        {"10.0.0.0/8:echo", "--allow: \"10.0.0.0/8:echo\": \"echo\" is not a port (1 to 65535; several between commas)"},
        {"[10.0.0.0/8]:7", "--allow: \"[10.0.0.0/8]:7\": brackets are for an IPv6 prefix"},
        {"[2001:db8::/32", "--allow: \"[2001:db8::/32\" is not [IPV6-PREFIX] or [IPV6-PREFIX]:PORT[,PORT...]"},
        {"[2001:db8::/32]9596", "--allow: \"[2001:db8::/32]9596\" is not [IPV6-PREFIX] or [IPV6-PREFIX]:PORT[,PORT...]"},
        {"[2001:db8::/32]:", "--allow: \"[2001:db8::/32]:\": \"\" is not a port (1 to 65535; several between commas)"},
    };
    for (const auto& [text, reason] : cases) {
        const auto prefix = parseAllowedPrefix(text);
        ASSERT_FALSE(prefix.has_value()) << text;
        EXPECT_EQ(prefix.error(), reason) << text;
    }
}

// The address a probe goes to, the first allowed in the lookup's order; else one line that says
// why, naming the ports allowed when only the port is wrong.
TEST(AllowedPrefixes, PickTheFirstAddressAllowedOrSayWhyNone) {
    const std::vector<AllowedPrefix> allowed = allowList({"127.0.0.0/8:5000", "[::1]:5000,5001"});
    const std::vector<Endpoint> both = {endpointOf("::1", 5001), endpointOf("127.0.0.1", 5001)};
    const auto picked = firstAllowed(allowed, "echo:5001", both);
    ASSERT_TRUE(picked.has_value()) << picked.error();
    EXPECT_EQ(endpointText(*picked), "[::1]:5001");
    // The message lists every address of the lookup. When some address is covered but its port is
    // not, that address and its allowed ports are named, even if an earlier address was outside.
    // Only when none is covered are the entries listed, in their written form.
    const std::pair<std::vector<Endpoint>, std::string> refused[] = {
        {{endpointOf("127.0.0.1", 53)},
         "target echo:5001 (127.0.0.1): port 53 is not allowed at 127.0.0.1, where --allow gives ports 5000"},
        {{endpointOf("192.0.2.1", 5000), endpointOf("127.0.0.2", 7)},
         "target echo:5001 (192.0.2.1, 127.0.0.2): port 7 is not allowed at 127.0.0.2, where --allow gives ports 5000"},
        {{endpointOf("192.0.2.1", 5000), endpointOf("2001:db8::1", 5000)},
         "target echo:5001 (192.0.2.1, 2001:db8::1) is outside --allow (127.0.0.0/8:5000, [::1/128]:5000,5001)"},
    };
    for (const auto& [addresses, reason] : refused) {
        const auto none = firstAllowed(allowed, "echo:5001", addresses);
        ASSERT_FALSE(none.has_value()) << reason;
        EXPECT_EQ(none.error(), reason);
    }
    // An empty allow list refuses every target with a message of its own.
    EXPECT_EQ(firstAllowed({}, "echo", std::vector{endpointOf("127.0.0.1")}).error(), "no --allow was given: every target is refused");
    // The literal is split because a hex escape takes every hex digit that follows; written as one
    // string, \x1bcho would read \x1bc. The name is expected quoted, with the escape spelled out.
    EXPECT_EQ(firstAllowed(allowed, "e\x1b" "cho", std::vector{endpointOf("192.0.2.1")}).error(),
              "target \"e\\x1bcho\" (192.0.2.1) is outside --allow (127.0.0.0/8:5000, [::1/128]:5000,5001)")
        << "a name's control characters are not written as they are";
}

TEST(ListenAddress, TakesAddressAndPort) {
    // An empty host means the IPv6 any-address [::], and port 0 is accepted.
    const std::pair<std::string_view, std::string_view> good[] = {
        {":9597", "[::]:9597"}, {"127.0.0.1:0", "127.0.0.1:0"}, {"[::1]:9597", "[::1]:9597"}, {"0.0.0.0:80", "0.0.0.0:80"}};
    for (const auto& [text, shown] : good) {
        const auto at = parseListenAddress(text);
        ASSERT_TRUE(at.has_value()) << text << ": " << at.error();
        EXPECT_EQ(endpointText(*at), shown);
    }
    // Each is refused: a bare port, a host name, unbracketed IPv6, bracketed IPv4, a port over
    // 65535, an empty port, and a port that is not a number.
    for (const std::string_view bad : {"9597", "localhost:9597", "::1:9597", "[127.0.0.1]:9597", ":65536", ":", "1.2.3.4:x"})
        EXPECT_FALSE(parseListenAddress(bad).has_value()) << bad;
}

// The endpoint's options read back as they were given, targets of its own included.
TEST(ServeArguments, AreReadAndWrittenBack) {
    // Takes both the --allow VALUE and --allow=VALUE forms.
    const std::vector<std::string_view> args = {"--serve",        ":9597", "--allow", "10.96.0.0/12", "--allow=::1",
                                                "--allow",        "[2001:db8::/32]:9596,7", "--max-probes", "8"};
    const auto parsed = parsePingArgs(args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->serve, ":9597");
    // The allow entries are kept as the texts given, in order, not in their parsed form.
    EXPECT_EQ(parsed->allow, (std::vector<std::string>{"10.96.0.0/12", "::1", "[2001:db8::/32]:9596,7"}));
    EXPECT_EQ(parsed->maxProbes, 8);
    // argsOf writes the options back as words, and parsing those again must give the same serve,
    // allow and max-probes.
    const std::vector<std::string> written = argsOf(*parsed);
    const auto again = parsePingArgs(std::vector<std::string_view>(written.begin(), written.end()));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->serve, parsed->serve);
    EXPECT_EQ(again->allow, parsed->allow);
    EXPECT_EQ(again->maxProbes, parsed->maxProbes);

    // With targets, it probes them until stopped: as a run of several takes them.
    const std::vector<std::string_view> prober = {"--serve", ":9597", "-i", "500ms", "--flows", "2", "--file", "list",
                                                  "-g", "192.0.2.0/30", "127.0.0.1", "[::1]:7"};
    const auto probing = parsePingArgs(prober);
    ASSERT_TRUE(probing.has_value()) << probing.error().message;
    // The two plain words are the targets; the values of --file and -g are held apart from them.
    EXPECT_EQ(probing->targets.size(), 2u);
    const std::vector<std::string> proberWritten = argsOf(*probing);
    const auto proberAgain = parsePingArgs(std::vector<std::string_view>(proberWritten.begin(), proberWritten.end()));
    ASSERT_TRUE(proberAgain.has_value()) << proberAgain.error().message;
    // Writing the reparsed options again must give the same words.
    EXPECT_EQ(argsOf(*proberAgain), proberWritten);

    // With --serve, a run that has targets refuses -c, -w and --fresh, and -f is refused whether
    // or not targets are given. --max-probes must be 1 to 1024, and --serve needs a value.
    const std::pair<std::vector<std::string_view>, std::string_view> refused[] = {
        {{"--serve", ":9597", "-c", "5", "127.0.0.1"}, "--serve takes no -c with targets: it probes them until stopped"},
        {{"--serve", ":9597", "-w", "5s", "--file", "list"}, "--serve takes no -w with targets: it probes them until stopped"},
        {{"--serve", ":9597", "--fresh", "-g", "192.0.2.0/30"},
         "--serve takes no --fresh with targets: it probes them until stopped"},
        {{"--serve", ":9597", "-f", "127.0.0.1"}, "--serve takes no -f: it is for a run of one target"},
        {{"--serve", ":9597", "--max-probes", "0"}, "--max-probes: 0 is below 1"},
        {{"--serve", ":9597", "--max-probes", "1025"}, "--max-probes: 1025 is above 1024"},
        {{"--serve"}, "option --serve needs a value"},
    };
    // The message must match word for word, not just the refusal.
    for (const auto& [words, message] : refused) {
        const auto stop = parsePingArgs(words);
        ASSERT_FALSE(stop.has_value()) << message;
        EXPECT_EQ(stop.error().message, message);
    }
}

}  // namespace
}  // namespace ramblet
