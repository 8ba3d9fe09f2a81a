// SPDX-License-Identifier: MIT
// A target as typed: HOST[:PORT], [ADDRESS]:PORT for IPv6.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pingtarget.hpp"

namespace ramblet {
namespace {

// Each case pairs the typed text with the host and port parseTarget must give: with no port typed
// the port is 9596, brackets round an IPv6 address are dropped from host, and a zone after '%'
// stays in it.
TEST(PingTarget, SplitsHostAndPort) {
    struct Case {
        std::string_view text;
        std::string host;
        std::uint16_t port;
    };
    // A bare "::1" is taken whole as the host rather than split at its last ':', and
    // "localhost:0009" shows that leading zeros still read as decimal 9.
    const Case cases[] = {
        {"example.test", "example.test", 9596}, {"127.0.0.1:7", "127.0.0.1", 7},  {"[::1]:65535", "::1", 65535},
        {"[::1]", "::1", 9596},                 {"::1", "::1", 9596},             {"fe80::1%lo", "fe80::1%lo", 9596},
        {"[fe80::1%lo]:9", "fe80::1%lo", 9},    {"localhost:0009", "localhost", 9},
    };
    for (const Case& c : cases) {
        const auto target = parseTarget(c.text);
        // ASSERT rather than EXPECT because target-> below reads the value, which a refused text
        // does not have; the streamed error shows why it was refused.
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
        // Quoted where a space, a quotation mark or a backslash would blur where the port ends.
        {"host:8 0", "invalid port \"8 0\""}, {"host:\"9\"", "invalid port \"\\\"9\\\"\""},
        {"host:9\\", "invalid port \"9\\\\\""},
    };
    for (const auto& [text, reason] : cases) {
        const auto target = parseTarget(text);
        ASSERT_FALSE(target.has_value()) << text;
        // Reasons are compared in full, so a change to any message's wording must be made in these
        // cases too.
        EXPECT_EQ(target.error(), reason) << text;
    }
}

}  // namespace
}  // namespace ramblet
