// SPDX-License-Identifier: MIT
// Which hosts as typed may be probed: never an unspecified address, a link-local one only on an
// interface that has a link of its own.
#include <gtest/gtest.h>

#include <string>

#include "targetaddress.hpp"

namespace ramblet {
namespace {

TEST(TargetAddress, NamesAndAddressesOfHostsAreTaken) {
    for (const char* host : {"example.test", "localhost", "127.0.0.1", "192.0.2.1", "::1", "2001:db8::1",
                             "::ffff:127.0.0.1", "fe80.example"})
        EXPECT_TRUE(checkTargetHost(host).has_value()) << host;
}

TEST(TargetAddress, RefusesWhatNamesNoHostOrNoLinkInOneLineNamingIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"0.0.0.0", "0.0.0.0: an unspecified address names no host to probe"},
        {"::", "::: an unspecified address names no host to probe"},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0: an unspecified address names no host to probe"},
        {"0:0::0", "0:0::0: an unspecified address names no host to probe"},
        {"fe80::1%nosuch0", "fe80::1%nosuch0: nosuch0 is not an interface"},
        {"fe80::1%", "fe80::1%: the interface after '%' is missing"},
        {"fe80::1%999999", "fe80::1%999999: 999999 is not an interface"},
        {"2001:db8::1%nosuch0", "2001:db8::1%nosuch0: nosuch0 is not an interface"},
        // The loopback interface has no link-local address: the kernel has no route to fe80::/64
        // through it and refuses the send ("network is unreachable").
        {"fe80::1%lo", "fe80::1%lo: lo has no link-local address of its own, so nothing on its link can be reached"},
        {"fe80::1%1", "fe80::1%1: lo has no link-local address of its own, so nothing on its link can be reached"},
    };
    for (const auto& [host, reason] : cases) {
        const auto checked = checkTargetHost(host);
        ASSERT_FALSE(checked.has_value()) << host;
        EXPECT_EQ(checked.error(), reason) << host;
    }
    // Without its zone a link-local address names no link; the line shows how to give one.
    for (const char* host : {"fe80::1", "fe80::abcd:1"}) {
        const auto checked = checkTargetHost(host);
        ASSERT_FALSE(checked.has_value()) << host;
        EXPECT_TRUE(checked.error().starts_with(std::string(host) + ": a link-local address needs its interface: " + host + "%"))
            << checked.error();
        EXPECT_EQ(checked.error().find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace ramblet
