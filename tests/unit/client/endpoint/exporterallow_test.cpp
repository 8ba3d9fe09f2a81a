// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <string>
#include <string_view>
#include <vector>

#include "exporterallow.hpp"
#include "pingargs.hpp"

namespace ramblet {
namespace {

Endpoint endpointOf(const char* text) {
    Endpoint endpoint;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text, &v4) == 1) return ipv4Endpoint(v4, 9596);
    if (::inet_pton(AF_INET6, text, &v6) == 1) return ipv6Endpoint(v6, 9596);
    ADD_FAILURE() << text;
    return endpoint;
}

// Targets inside and outside prefixes of both families, at their edges; an IPv4-mapped IPv6
// address is judged as the IPv4 address it reaches.
TEST(AllowedPrefixes, AllowOnlyWhatTheyCover) {
    std::vector<AllowedPrefix> allowed;
    for (const char* text : {"10.96.0.0/12", "192.0.2.7", "2001:db8:1::/48", "::1"}) {
        const auto prefix = parseAllowedPrefix(text);
        ASSERT_TRUE(prefix.has_value()) << text << ": " << prefix.error();
        allowed.push_back(*prefix);
    }
    const std::pair<const char*, bool> cases[] = {
        {"10.96.0.0", true},         {"10.111.255.255", true},    {"10.112.0.0", false},  {"10.95.255.255", false},
        {"192.0.2.7", true},         {"192.0.2.8", false},        {"127.0.0.1", false},   {"::ffff:10.100.0.1", true},
        {"::ffff:127.0.0.1", false}, {"2001:db8:1:ffff::1", true}, {"2001:db8:2::1", false}, {"::1", true},
        {"::2", false},              {"::a60:1", false},  // 10.96.0.1's bits, but an IPv6 address
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(isAllowed(allowed, endpointOf(address)), expected) << address;
    EXPECT_FALSE(isAllowed({}, endpointOf("127.0.0.1")));
    const auto everything = parseAllowedPrefix("0.0.0.0/0");
    ASSERT_TRUE(everything.has_value());
    EXPECT_TRUE(isAllowed(std::vector{*everything}, endpointOf("203.0.113.9")));
    EXPECT_FALSE(isAllowed(std::vector{*everything}, endpointOf("2001:db8::1")));
}

TEST(AllowedPrefixes, RefuseWhatIsNoPrefix) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"10.0.0.0/33", "--allow: \"10.0.0.0/33\": the length after '/' must be 0 to 32"},
        {"::/129", "--allow: \"::/129\": the length after '/' must be 0 to 128"},
        {"10.0.0.0/", "--allow: \"10.0.0.0/\": the length after '/' must be 0 to 32"},
        {"10.0.0.0/+8", "--allow: \"10.0.0.0/+8\": the length after '/' must be 0 to 32"},
        {"10.0.0.1/8", "--allow: \"10.0.0.1/8\" has bits set beyond its length; the network is 10.0.0.0/8"},
        {"2001:db8::1/32", "--allow: \"2001:db8::1/32\" has bits set beyond its length; the network is 2001:db8::/32"},
        {"cluster", "--allow: \"cluster\" is not an address or prefix (such as 10.96.0.0/12 or ::1)"},
        {"", "--allow: \"\" is not an address or prefix (such as 10.96.0.0/12 or ::1)"},
    };
    for (const auto& [text, reason] : cases) {
        const auto prefix = parseAllowedPrefix(text);
        ASSERT_FALSE(prefix.has_value()) << text;
        EXPECT_EQ(prefix.error(), reason) << text;
    }
    EXPECT_EQ(ipPrefixText(*parseAllowedPrefix("::1")), "::1/128");
    EXPECT_EQ(ipPrefixText(*parseAllowedPrefix("10.96.0.0/12")), "10.96.0.0/12");
}

TEST(ListenAddress, TakesAddressAndPort) {
    const std::pair<std::string_view, std::string_view> good[] = {
        {":9597", "[::]:9597"}, {"127.0.0.1:0", "127.0.0.1:0"}, {"[::1]:9597", "[::1]:9597"}, {"0.0.0.0:80", "0.0.0.0:80"}};
    for (const auto& [text, shown] : good) {
        const auto at = parseListenAddress(text);
        ASSERT_TRUE(at.has_value()) << text << ": " << at.error();
        EXPECT_EQ(endpointText(*at), shown);
    }
    for (const std::string_view bad : {"9597", "localhost:9597", "::1:9597", "[127.0.0.1]:9597", ":65536", ":", "1.2.3.4:x"})
        EXPECT_FALSE(parseListenAddress(bad).has_value()) << bad;
}

// The endpoint's options read back as they were given, targets of its own included.
TEST(ServeArguments, AreReadAndWrittenBack) {
    const std::vector<std::string_view> args = {"--serve", ":9597", "--allow", "10.96.0.0/12", "--allow=::1", "--max-probes", "8"};
    const auto parsed = parsePingArgs(args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->serve, ":9597");
    EXPECT_EQ(parsed->allow, (std::vector<std::string>{"10.96.0.0/12", "::1"}));
    EXPECT_EQ(parsed->maxProbes, 8);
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
    EXPECT_EQ(probing->targets.size(), 2u);
    const std::vector<std::string> proberWritten = argsOf(*probing);
    const auto proberAgain = parsePingArgs(std::vector<std::string_view>(proberWritten.begin(), proberWritten.end()));
    ASSERT_TRUE(proberAgain.has_value()) << proberAgain.error().message;
    EXPECT_EQ(argsOf(*proberAgain), proberWritten);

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
    for (const auto& [words, message] : refused) {
        const auto stop = parsePingArgs(words);
        ASSERT_FALSE(stop.has_value()) << message;
        EXPECT_EQ(stop.error().message, message);
    }
}

}  // namespace
}  // namespace ramblet
