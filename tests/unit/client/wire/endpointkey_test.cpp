// SPDX-License-Identifier: MIT
// What tells one target's replies from another's: the zone only where the address needs one.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <unordered_set>

#include "endpointkey.hpp"

namespace ramblet {
namespace {

Endpoint v6(const char* text, std::uint16_t port, std::uint32_t zone) {
    in6_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, &address), 1) << text;
    return ipv6Endpoint(address, port, zone);
}

TEST(EndpointKey, ALinkLocalAddressOnTwoInterfacesIsTwoEndpoints) {
    // The same fe80:: address on two links: two hosts, two targets, their replies kept apart.
    EXPECT_FALSE(sameEndpoint(v6("fe80::2", 9596, 2), v6("fe80::2", 9596, 3)));
    EXPECT_TRUE(sameEndpoint(v6("fe80::2", 9596, 2), v6("fe80::2", 9596, 2)));
    EXPECT_FALSE(sameEndpoint(v6("ff02::1", 9596, 2), v6("ff02::1", 9596, 3)));
    const std::unordered_set<EndpointKey, EndpointKeyHash> keys{*endpointKey(v6("fe80::2", 9596, 2)),
                                                                *endpointKey(v6("fe80::2", 9596, 3))};
    EXPECT_EQ(keys.size(), 2u);
    // A global address is one host whatever zone it was written with: its replies carry none.
    EXPECT_TRUE(sameEndpoint(v6("2001:db8::1", 9596, 2), v6("2001:db8::1", 9596, 0)));
    EXPECT_FALSE(sameEndpoint(v6("2001:db8::1", 9596, 0), v6("2001:db8::1", 9597, 0)));
}

}  // namespace
}  // namespace ramblet
