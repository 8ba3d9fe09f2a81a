// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>

#include "format.hpp"
#include "harness.hpp"
#include "log.hpp"
#include "netaddr.hpp"
#include "operror.hpp"

namespace ramblet {
namespace {

using test::loopback6;

// %s on a wrapped endpoint prints only its address, with an IPv4-mapped address shown as plain
// IPv4, and %v on a wrapped OpError prints its describe text.
TEST(LogArg, AnAddressIsItsIPTextAndAFailedOperationItsDescription) {
    const Endpoint peer = loopback6(5000, "::ffff:127.0.0.1");
    const OpError error{"read", loopback6(1, "::"), std::nullopt, "recvfrom", EAGAIN};
    const FormatArg args[] = {FormatArg(-42), FormatArg("text"), logArg(peer), logArg(error), FormatArg("a\"b")};
    EXPECT_EQ(expandFormat("%d|%s|%s|%v|%q|100%%", args),
              "-42|text|127.0.0.1|read udp [::]:1: recvfrom: resource temporarily unavailable|\"a\\\"b\"|100%");
}

}  // namespace
}  // namespace ramblet
