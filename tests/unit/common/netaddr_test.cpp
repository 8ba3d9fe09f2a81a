// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <utility>

#include "harness.hpp"
#include "netaddr.hpp"

namespace ramblet {
namespace {

using test::loopback4;
using test::loopback6;

// ipText must give the canonical form: lowercase with leading zeros dropped, and only a run of two
// or more zero groups compressed, the longest run or else the first of equal runs. An IPv4-mapped
// address prints dotted, while an IPv4-compatible one stays hex.
TEST(AddressText, IPv6IsCanonicalAndMappedIPv4IsDotted) {
    const std::pair<const char*, const char*> cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run wins
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs wins
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
        {"fe80::00a0:0bcd", "fe80::a0:bcd"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"::1.2.3.4", "::102:304"},                        // IPv4-compatible is plain IPv6
        {"64:ff9b::c000:201", "64:ff9b::c000:201"},
    };
    // Each input is parsed through loopback6 with a fixed port, and only the address text is
    // compared.
    for (const auto& [in, out] : cases) EXPECT_EQ(ipText(loopback6(1, in)), out) << in;
    EXPECT_EQ(ipText(loopback4(1, "192.0.2.10")), "192.0.2.10");
}

// endpointText brackets IPv6, prints a mapped address as plain IPv4 with its port, and shows a
// zone by its interface name.
TEST(AddressText, EndpointsBracketIPv6AndShowTheZone) {
    EXPECT_EQ(endpointText(loopback4(9596, "127.0.0.1")), "127.0.0.1:9596");
    EXPECT_EQ(endpointText(loopback6(9596, "::")), "[::]:9596");
    EXPECT_EQ(endpointText(loopback6(40000, "::ffff:127.0.0.2")), "127.0.0.2:40000");
    in6_addr linkLocal{};
    ::inet_pton(AF_INET6, "fe80::1", &linkLocal);
    // The loopback interface's index must be nonzero so that the scoped endpoint carries a real
    // zone.
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    const Endpoint scoped = ipv6Endpoint(linkLocal, 7, lo);
    EXPECT_EQ(endpointText(scoped), "[fe80::1%lo]:7");
    EXPECT_EQ(ipText(scoped), "fe80::1");  // the zone is never part of the address text
}

TEST(AddressKinds, MappedUnspecifiedAndZonedAddressesAreKnown) {
    // withoutIPv4Mapping turns ::ffff:a.b.c.d into an AF_INET endpoint with the same port, and
    // leaves plain IPv6 and IPv4 as they are.
    const Endpoint mapped = withoutIPv4Mapping(loopback6(9596, "::ffff:127.0.0.2"));
    EXPECT_EQ(mapped.family(), AF_INET);
    EXPECT_EQ(endpointText(mapped), "127.0.0.2:9596");
    EXPECT_EQ(withoutIPv4Mapping(loopback6(7, "::1")).family(), AF_INET6);
    EXPECT_EQ(withoutIPv4Mapping(loopback4(7)).family(), AF_INET);
    for (const char* address : {"::", "::ffff:0.0.0.0"}) EXPECT_TRUE(isUnspecified(loopback6(7, address))) << address;
    EXPECT_TRUE(isUnspecified(loopback4(7, "0.0.0.0")));
    for (const char* address : {"::1", "::ffff:0.0.0.1", "::0.0.0.1"}) EXPECT_FALSE(isUnspecified(loopback6(7, address))) << address;
    EXPECT_FALSE(isUnspecified(loopback4(7, "0.0.0.1")));
    // Link-local unicast (fe80::/10, whose upper end febf::1 is included) and link- and
    // interface-local multicast need a zone. Site-local, unique-local, global, ff05 multicast and
    // loopback do not.
    for (const char* address : {"fe80::1", "febf::1", "ff02::1", "ff01::1"}) {
        in6_addr bytes{};
        ::inet_pton(AF_INET6, address, &bytes);
        EXPECT_TRUE(needsZone(bytes)) << address;
    }
    for (const char* address : {"fec0::1", "fd00::1", "2001:db8::1", "ff05::1", "::1"}) {
        in6_addr bytes{};
        ::inet_pton(AF_INET6, address, &bytes);
        EXPECT_FALSE(needsZone(bytes)) << address;
    }
}

}  // namespace
}  // namespace ramblet
