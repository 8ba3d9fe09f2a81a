// SPDX-License-Identifier: MIT
// The addresses of a -g START END range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "targetfixtures.hpp"
#include "targetrange.hpp"

namespace ramblet {
namespace {

// For each START END pair, checks the targets, that rangeAddressCount matches their number, the
// one word rangeText writes, and two round trips: that word through parseTargetRangeText, and
// rangeWords back through parseTargetRange.
TEST(TargetRange, GivesEveryAddressFromStartToEndAtOnePort) {
    struct Case {
        std::string start, end;
        std::vector<std::string> targets;
        std::string written;
    };
    // A port on either end applies to the whole range, 9596 where neither has one; an IPv6 range
    // is written whole inside brackets, as "[start-end]:port".
    const Case cases[] = {
        // Both ends included, with no network or broadcast address left out (fping's -g START END).
        {"192.0.2.0", "192.0.2.3", {"192.0.2.0:9596", "192.0.2.1:9596", "192.0.2.2:9596", "192.0.2.3:9596"},
         "192.0.2.0-192.0.2.3:9596"},
        {"192.0.2.9", "192.0.2.9", {"192.0.2.9:9596"}, "192.0.2.9-192.0.2.9:9596"},
        // The port either end gives, or both alike.
        {"10.0.0.1", "10.0.0.2:7", {"10.0.0.1:7", "10.0.0.2:7"}, "10.0.0.1-10.0.0.2:7"},
        {"10.0.0.1:7", "10.0.0.2", {"10.0.0.1:7", "10.0.0.2:7"}, "10.0.0.1-10.0.0.2:7"},
        {"10.0.0.1:7", "10.0.0.2:7", {"10.0.0.1:7", "10.0.0.2:7"}, "10.0.0.1-10.0.0.2:7"},
        // The carry from one byte into the next.
        {"10.0.0.254", "10.0.1.1:1", {"10.0.0.254:1", "10.0.0.255:1", "10.0.1.0:1", "10.0.1.1:1"}, "10.0.0.254-10.0.1.1:1"},
        {"2001:db8::fffe", "[2001:db8::1:1]:9", {"[2001:db8::fffe]:9", "[2001:db8::ffff]:9", "[2001:db8::1:0]:9", "[2001:db8::1:1]:9"},
         "[2001:db8::fffe-2001:db8::1:1]:9"},
        {"[2001:db8::1]", "2001:db8::2", {"[2001:db8::1]:9596", "[2001:db8::2]:9596"}, "[2001:db8::1-2001:db8::2]:9596"},
        // An unspecified address is never probed.
        {"0.0.0.0", "0.0.0.2", {"0.0.0.1:9596", "0.0.0.2:9596"}, "0.0.0.0-0.0.0.2:9596"},
        {"::", "::1", {"[::1]:9596"}, "[::-::1]:9596"},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.1", {"[::ffff:0.0.0.1]:9596"}, "[::ffff:0.0.0.0-::ffff:0.0.0.1]:9596"},
    };
    // IPv6 counting carries between 16-bit groups: after 2001:db8::ffff comes 2001:db8::1:0, so
    // fffe to 1:1 is four addresses.
    for (const Case& c : cases) {
        const auto range = parseTargetRange(c.start, c.end);
        ASSERT_TRUE(range.has_value()) << c.start << " " << c.end << ": " << range.error();
        const std::vector<PingTarget> targets = rangeTargets(*range);
        EXPECT_EQ(texts(targets), c.targets) << c.start << " " << c.end;
        EXPECT_EQ(targets.size(), rangeAddressCount(*range)) << c.start;
        EXPECT_EQ(rangeText(*range), c.written) << c.start;
        // Kept in one word and given back as two, it is the same range.
        const auto kept = parseTargetRangeText(rangeText(*range));
        ASSERT_TRUE(kept.has_value()) << kept.error();
        EXPECT_EQ(texts(rangeTargets(*kept)), c.targets);
        // rangeWords splits the range back into a start word and an end word; parsing them again
        // must write the same text.
        const auto [start, end] = rangeWords(*range);
        const auto again = parseTargetRange(start, end);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(rangeText(*again), c.written);
    }
}

TEST(TargetRange, RefusesWhatIsNoRangeOrHoldsMoreThan65536Addresses) {
    struct Case {
        std::string start, end, reason;
    };
    const Case cases[] = {
        {"192.0.2.9", "192.0.2.1", "the start comes after the end"},
        {"2001:db8::2", "2001:db8::1", "the start comes after the end"},
        {"192.0.2.1", "2001:db8::1", "the ends are of two families, IPv4 and IPv6"},
        {"::ffff:192.0.2.1", "192.0.2.9", "the ends are of two families, IPv6 and IPv4"},
        {"192.0.2.1:7", "192.0.2.9:8", "the ends give two ports, 7 and 8"},
        {"example.test", "192.0.2.9", "\"example.test\" is not an IP address"},
        {"192.0.2.1", "192.0.2.0/24", "\"192.0.2.0/24\" is not an IP address"},
        {"192.0.2.1", "192.0.2.9:0", "\"192.0.2.9:0\": invalid port 0"},
        {"fe80::1", "fe80::9", "link-local addresses need their interface, which -g does not take"},
        {"0.0.0.0", "0.0.0.0", "it holds no address to probe (an unspecified address names no host)"},
        {"::", "::", "it holds no address to probe (an unspecified address names no host)"},
        // 65,537 addresses, in both families; and one far wider.
        {"10.0.0.0", "10.1.0.0", "it holds more than 65536 addresses"},
        {"2001:db8::", "2001:db8::1:0", "it holds more than 65536 addresses"},
        {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "it holds more than 65536 addresses"},
        {"2001:db8::", "2001:db8:0:0:1::", "it holds more than 65536 addresses"},
    };
    for (const Case& c : cases) {
        const auto range = parseTargetRange(c.start, c.end);
        ASSERT_FALSE(range.has_value()) << c.start << " " << c.end;
        // Unlike the prefix refusals, these reasons do not begin with the text they refuse.
        EXPECT_EQ(range.error(), c.reason) << c.start << " " << c.end;
    }
    // The widest taken: 65,536 addresses, in both families.
    const auto v4 = parseTargetRange("10.0.0.0", "10.0.255.255");
    ASSERT_TRUE(v4.has_value()) << v4.error();
    // 256 × 256 = 65536 with both ends counted, so the cap itself is taken; unlike a /16, no
    // address is removed.
    EXPECT_EQ(rangeTargets(*v4).size(), 65536u);
    const auto v6 = parseTargetRange("2001:db8::", "2001:db8::ffff");
    ASSERT_TRUE(v6.has_value()) << v6.error();
    // 2001:db8:: to 2001:db8::ffff runs the last group from 0 to 0xffff, 65536 addresses; only the
    // count is checked, and the list is not built.
    EXPECT_EQ(rangeAddressCount(*v6), 65536u);
}

}  // namespace
}  // namespace ramblet
