// SPDX-License-Identifier: MIT
// A run's targets: those typed, a file's and a prefix's, in order; each address and port once.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "netaddr.hpp"
#include "targetfixtures.hpp"
#include "targetlist.hpp"

namespace ramblet::test {
namespace {

TEST(TargetList, TypedThenTheFileThenEachPrefixInOrder) {
    const TempDir dir("targetlist");
    const std::string file = dir.path() + "/list";
    std::ofstream(file) << "10.0.0.9:7\n# a comment\n10.0.0.1\n";
    const auto listed = listedTargets({PingTarget{"b.example", 9}}, file, {"192.0.2.0/31:5"});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(texts(*listed), (std::vector<std::string>{"b.example:9", "10.0.0.9:7", "10.0.0.1:9596", "192.0.2.0:5", "192.0.2.1:5"}));
}

TEST(TargetList, AFileThatCannotBeReadOrHoldsNoTargetIsOneLineSayingWhy) {
    const TempDir dir("targetlist");
    const std::string wrong = dir.path() + "/wrong";
    std::ofstream(wrong) << "a b\n";
    const auto missing = listedTargets({}, dir.path() + "/none", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot read " + dir.path() + "/none: no such file or directory");
    const auto unreadable = listedTargets({}, wrong, {});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), wrong + ": line 1: one target per line, not \"a b\"");
}

// The same address and port asked twice, by any route, is one target, under the first name; a
// name that does not resolve is set apart with its reason, the others still go.
TEST(TargetList, EachAddressAndPortIsProbedOnceAndAFailedNameIsSetApart) {
    const std::vector<PingTarget> asked = {{"127.0.0.1", 9}, {"127.0.0.2", 9}, {"127.0.0.1", 9}, {"127.0.0.1", 10},
                                           {"no-such-host.invalid", 9}};
    const ResolvedTargets resolved = resolveTargets(asked, AF_UNSPEC, false);
    std::vector<std::string> probed;
    for (const RunTarget& target : resolved.targets) probed.push_back(target.typed + " " + endpointText(target.peer));
    EXPECT_EQ(probed, (std::vector<std::string>{"127.0.0.1:9 127.0.0.1:9", "127.0.0.2:9 127.0.0.2:9", "127.0.0.1:10 127.0.0.1:10"}));
    ASSERT_EQ(resolved.unresolved.size(), 1u);
    EXPECT_EQ(resolved.unresolved.front().typed, "no-such-host.invalid:9");
    EXPECT_EQ(resolved.unresolved.front().host, "no-such-host.invalid");
    EXPECT_FALSE(resolved.unresolved.front().reason.empty());
    // Asked for IPv6 alone, an IPv4 address names none.
    EXPECT_EQ(resolveTargets({{"127.0.0.1", 9}}, AF_INET6, false).unresolved.size(), 1u);
}

// An IPv4-mapped address is probed as the IPv4 address it maps, in either family asked but IPv6
// alone; shown as typed, and once with the IPv4 address it maps.
TEST(TargetList, AnIPv4MappedAddressIsTheIPv4AddressItMaps) {
    for (const int family : {AF_UNSPEC, AF_INET}) {
        const ResolvedTargets resolved = resolveTargets({{"::ffff:127.0.0.1", 9}, {"127.0.0.1", 9}}, family, false);
        ASSERT_EQ(resolved.targets.size(), 1u) << family;
        EXPECT_EQ(resolved.targets.front().typed, "[::ffff:127.0.0.1]:9");
        EXPECT_EQ(resolved.targets.front().peer.family(), AF_INET);
        EXPECT_EQ(endpointText(resolved.targets.front().peer), "127.0.0.1:9");
    }
    EXPECT_EQ(resolveTargets({{"::ffff:127.0.0.1", 9}}, AF_INET6, false).unresolved.size(), 1u);
}

// An unspecified address, typed or listed, stops the list with one line that names it; one a
// prefix or a range would give is left out.
TEST(TargetList, AnUnspecifiedAddressIsNeverProbed) {
    const TempDir dir("targetlist");
    const std::string file = dir.path() + "/list";
    std::ofstream(file) << "127.0.0.1\n[::]:7\n";
    const auto typed = listedTargets({PingTarget{"0.0.0.0", 9}}, "", {});
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), "0.0.0.0: an unspecified address names no host to probe");
    const auto listed = listedTargets({}, file, {});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), file + ": ::: an unspecified address names no host to probe");
    const auto generated = listedTargets({}, "", {"[::/127]:7", "0.0.0.0-0.0.0.1:7"});
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(texts(*generated), (std::vector<std::string>{"[::1]:7", "0.0.0.1:7"}));
}

}  // namespace
}  // namespace ramblet::test
