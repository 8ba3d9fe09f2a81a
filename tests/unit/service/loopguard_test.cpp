// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "addresses.hpp"
#include "loopguard.hpp"

namespace ramblet {
namespace {

using test::v4;
using test::v6;

// A non-null reason means refusal. Ports below 1024 and the service's own 9596 are refused, while
// 1024 and above are accepted. IPv4 or IPv6 multicast sources are refused, and so are multicast
// IPv4 addresses carried in IPv6-mapped form.
TEST(LoopGuard, RefusesSourcesThatCouldAnswerBackOrReachAGroup) {
    struct Case {
        Endpoint peer;
        bool refused;
    };
    const Case cases[] = {
        {v4("192.0.2.1", 0), true},           {v4("192.0.2.1", 7), true},
        {v4("192.0.2.1", 1023), true},        {v4("192.0.2.1", 9596), true},
        {v4("192.0.2.1", 1024), false},       {v4("192.0.2.1", 50000), false},
        {v4("224.0.0.1", 5000), true},        {v4("239.255.255.250", 5000), true},
        {v6("::ffff:224.0.0.251", 5000), true}, {v6("ff02::1", 5000), true},
        {v6("::ffff:192.0.2.1", 5000), false}, {v6("2001:db8::1", 5000), false},
    };
    // endpointText names the row that failed.
    for (const Case& c : cases)
        EXPECT_EQ(refusalReason(c.peer, 9596) != nullptr, c.refused) << endpointText(c.peer);
}

}  // namespace
}  // namespace ramblet
