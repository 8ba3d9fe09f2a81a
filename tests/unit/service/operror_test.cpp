// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>

#include "harness.hpp"
#include "operror.hpp"

namespace ramblet {
namespace {

using test::loopback4;
using test::loopback6;

// The expected texts take the form "operation udp addresses: call: error", with the errno text in
// lower case. A listen names only the bound address and a read only the local one. A write gives
// both joined by "->": the local one first, then the peer. IPv6 addresses are bracketed, mapped
// IPv4 is shown plain, and the port follows a colon.
TEST(ErrorText, DescribesTheOperationInLowerCase) {
    EXPECT_EQ(describe(OpError{"listen", std::nullopt, loopback4(9596, "0.0.0.0"), "bind", EADDRINUSE}),
              "listen udp 0.0.0.0:9596: bind: address already in use");
    EXPECT_EQ(describe(OpError{"listen", std::nullopt, loopback4(80, "0.0.0.0"), "bind", EACCES}),
              "listen udp 0.0.0.0:80: bind: permission denied");
    EXPECT_EQ(describe(OpError{"read", loopback6(9596, "::"), std::nullopt, "recvfrom", ENOMEM}),
              "read udp [::]:9596: recvfrom: cannot allocate memory");
    EXPECT_EQ(describe(OpError{"write", loopback6(9596, "::"), loopback6(4000, "::ffff:127.0.0.1"), "sendto", EPERM}),
              "write udp [::]:9596->127.0.0.1:4000: sendto: operation not permitted");
    EXPECT_EQ(describe(OpError{"write", loopback6(9596, "::"), loopback6(4000, "::1"), "sendto", EMSGSIZE}),
              "write udp [::]:9596->[::1]:4000: sendto: message too long");
}

}  // namespace
}  // namespace ramblet
