// SPDX-License-Identifier: MIT
// The addresses of a -g prefix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prefixtargets.hpp"
#include "targetfixtures.hpp"

namespace ramblet {
namespace {

// For each prefix, checks the targets it gives, that prefixAddressCount matches their number, the
// text prefixText writes, and that parsing that text again gives the same targets.
TEST(TargetPrefix, GivesEveryAddressOfThePrefixAtItsPort) {
    struct Case {
        std::string text;
        std::vector<std::string> targets;
        std::string written;
    };
    const Case cases[] = {
        // Below /31 an IPv4 prefix loses its network and broadcast addresses.
        {"127.0.1.0/30:9596", {"127.0.1.1:9596", "127.0.1.2:9596"}, "127.0.1.0/30:9596"},
        {"127.0.1.0/31:7", {"127.0.1.0:7", "127.0.1.1:7"}, "127.0.1.0/31:7"},
        {"127.0.1.9/32", {"127.0.1.9:9596"}, "127.0.1.9/32:9596"},
        // Host bits are ignored: the prefix says which addresses.
        {"192.0.2.77/29:1", {"192.0.2.73:1", "192.0.2.74:1", "192.0.2.75:1", "192.0.2.76:1", "192.0.2.77:1",
                             "192.0.2.78:1"}, "192.0.2.72/29:1"},
        // The carry from one byte into the next.
        {"10.0.0.252/23:5", {}, "10.0.0.0/23:5"},
        {"[2001:db8::/126]:9596", {"[2001:db8::]:9596", "[2001:db8::1]:9596", "[2001:db8::2]:9596", "[2001:db8::3]:9596"},
         "[2001:db8::/126]:9596"},
        {"2001:db8::ff/127", {"[2001:db8::fe]:9596", "[2001:db8::ff]:9596"}, "[2001:db8::fe/127]:9596"},
        // An unspecified address is never probed, in either family or as IPv4-mapped.
        {"[::/127]:7", {"[::1]:7"}, "[::/127]:7"},
        {"0.0.0.0/31", {"0.0.0.1:9596"}, "0.0.0.0/31:9596"},
        {"0.0.0.0/30", {"0.0.0.1:9596", "0.0.0.2:9596"}, "0.0.0.0/30:9596"},
        {"[::ffff:0.0.0.0/127]:7", {"[::ffff:0.0.0.1]:7"}, "[::ffff:0.0.0.0/127]:7"},
        // IPv4-mapped addresses are IPv4 ones: below /127 (/31) the two ends go.
        {"[::ffff:127.0.0.0/126]:7", {"[::ffff:127.0.0.1]:7", "[::ffff:127.0.0.2]:7"}, "[::ffff:127.0.0.0/126]:7"},
        {"[::ffff:127.0.0.0/127]:7", {"[::ffff:127.0.0.0]:7", "[::ffff:127.0.0.1]:7"}, "[::ffff:127.0.0.0/127]:7"},
    };
    for (const Case& c : cases) {
        const auto prefix = parseTargetPrefix(c.text);
        ASSERT_TRUE(prefix.has_value()) << c.text << ": " << prefix.error();
        const std::vector<PingTarget> targets = prefixTargets(*prefix);
        EXPECT_EQ(targets.size(), prefixAddressCount(*prefix)) << c.text;
        if (!c.targets.empty()) {
            EXPECT_EQ(texts(targets), c.targets) << c.text;
        }
        EXPECT_EQ(prefixText(*prefix), c.written) << c.text;
        const auto again = parseTargetPrefix(prefixText(*prefix));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(texts(prefixTargets(*again)), texts(targets)) << c.text;
    }
    const auto carried = parseTargetPrefix("10.0.0.252/23:5");
    ASSERT_TRUE(carried.has_value());
    const std::vector<PingTarget> across = prefixTargets(*carried);
    ASSERT_EQ(across.size(), 510u);
    EXPECT_EQ(targetText(across.front()), "10.0.0.1:5");
    EXPECT_EQ(targetText(across[254]), "10.0.0.255:5");
    EXPECT_EQ(targetText(across[255]), "10.0.1.0:5");
    EXPECT_EQ(targetText(across.back()), "10.0.1.254:5");
}

TEST(TargetPrefix, RefusesWhatIsNoPrefixAndMoreThan65536Addresses) {
    // A /15 holds 131072 IPv4 addresses and a /111 holds 2^17 = 131072 IPv6 ones, both past the
    // cap of 65536.
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1", "missing '/' and prefix length"},
        {"127.0.0.0/33", "prefix length \"33\" is not 0 to 32"},
        {"127.0.0.0/", "prefix length \"\" is not 0 to 32"},
        {"127.0.0.0/-1", "prefix length \"-1\" is not 0 to 32"},
        {"127.0.0.0/2x", "prefix length \"2x\" is not 0 to 32"},
        {"[::/129]:1", "prefix length \"129\" is not 0 to 128"},
        {"example.test/24", "\"example.test\" is not an IP address"},
        {"127.0.0.0/24:0", "invalid port 0"},
        {"10.0.0.0/15", "/15 holds more than 65536 addresses"},
        {"0.0.0.0/0", "/0 holds more than 65536 addresses"},
        {"[2001:db8::/111]:9596", "/111 holds more than 65536 addresses"},
        {"::/0", "/0 holds more than 65536 addresses"},
        {"0.0.0.0/32", "0.0.0.0/32 holds no address to probe (an unspecified address names no host)"},
        {"[::/128]:7", "::/128 holds no address to probe (an unspecified address names no host)"},
        {"[fe80::/126]:7", "fe80::/126: link-local addresses need their interface, which -g does not take"},
    };
    for (const auto& [text, reason] : cases) {
        const auto prefix = parseTargetPrefix(text);
        ASSERT_FALSE(prefix.has_value()) << text;
        EXPECT_EQ(prefix.error(), reason) << text;
    }
    // The largest taken: a /16 without its two ends, and a /112 whole.
    const auto v4 = parseTargetPrefix("10.1.0.0/16");
    ASSERT_TRUE(v4.has_value());
    // A /16 holds 65536 addresses; without its network and broadcast ends that is 65534, under the
    // cap.
    EXPECT_EQ(prefixAddressCount(*v4), 65534u);
    const auto v6 = parseTargetPrefix("[fd00::/112]:1");
    ASSERT_TRUE(v6.has_value());
    // An IPv6 /112 keeps both ends, so all 2^16 = 65536 addresses come back, exactly the cap.
    EXPECT_EQ(prefixTargets(*v6).size(), 65536u);
}

}  // namespace
}  // namespace ramblet
