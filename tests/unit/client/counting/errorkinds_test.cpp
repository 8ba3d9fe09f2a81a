// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>

#include <cerrno>

#include "errorkinds.hpp"

namespace ramblet {
namespace {

// Checks the kind errorKindOf gives each report, one case per origin, type, code and errno mix; a
// destination-unreachable code marked filtered counts as unreachable, as does a local EPERM, and a
// parameter problem counts as other.
TEST(ErrorKinds, EachErrorHasTheKindAPersonActsOn) {
    // Each case pairs a report with the kind name errorKindName should return for it, compared as
    // text.
    struct Case {
        ErrorReport report;
        std::string_view kind;
    };
    // The local and other cases carry zero type and code, so only their errno and the fourth field
    // set them apart.
    const Case cases[] = {
        {{ErrorOrigin::icmp, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, ECONNREFUSED}, "refused"},
        {{ErrorOrigin::icmp, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, EHOSTUNREACH}, "unreachable"},
        {{ErrorOrigin::icmp, ICMP_DEST_UNREACH, 13, 0, EHOSTUNREACH}, "unreachable"},  // filtered
        {{ErrorOrigin::icmp, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 1400, EMSGSIZE}, "too_big"},
        {{ErrorOrigin::icmp, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, EHOSTUNREACH}, "ttl_exceeded"},
        {{ErrorOrigin::icmp, ICMP_PARAMETERPROB, 0, 20, EPROTO}, "other"},
        {{ErrorOrigin::icmp6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, 0, ECONNREFUSED}, "refused"},
        {{ErrorOrigin::icmp6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADMIN, 0, EACCES}, "unreachable"},
        {{ErrorOrigin::icmp6, ICMP6_PACKET_TOO_BIG, 0, 1280, EMSGSIZE}, "too_big"},
        {{ErrorOrigin::icmp6, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_TRANSIT, 0, EHOSTUNREACH}, "ttl_exceeded"},
        {{ErrorOrigin::local, 0, 0, 1500, EMSGSIZE}, "too_big"},
        {{ErrorOrigin::local, 0, 0, 0, ECONNREFUSED}, "refused"},
        {{ErrorOrigin::local, 0, 0, 0, EPERM}, "unreachable"},
        {{ErrorOrigin::other, 0, 0, 0, ENOMEM}, "other"},
    };
    // On a mismatch, the origin, type and code are printed as integers so the failing case can be
    // found in the table.
    for (const Case& c : cases)
        EXPECT_EQ(errorKindName(errorKindOf(c.report)), c.kind)
            << static_cast<int>(c.report.origin) << " " << int{c.report.type} << "/" << int{c.report.code};
}

}  // namespace
}  // namespace ramblet
