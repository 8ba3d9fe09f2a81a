// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cerrno>

#include "icmpwords.hpp"

namespace ramblet {
namespace {

// Each case pairs an ErrorReport, given as origin, type, code, info and errno, with the exact
// words errorWords must return. For ICMP reports the type and code choose the words, and info
// supplies the number a few messages show: the MTU for type 3 code 4, the pointer for type 12. An
// unknown code or type still yields words that name the number, as type 3 code 16 gives "Dest
// Unreachable, Bad Code: 16".
TEST(ErrorWords, EachIcmpMessageInPingsWords) {
    using enum ErrorOrigin;
    // Reports of local and other origin carry type and code 0, so their words follow the errno;
    // the local EMSGSIZE case also shows the MTU from info, as 1400 becomes "(mtu = 1400)".
    const std::pair<ErrorReport, std::string> cases[] = {
        {{icmp, 3, 0, 0, ENETUNREACH}, "Destination Net Unreachable"},
        {{icmp, 3, 1, 0, EHOSTUNREACH}, "Destination Host Unreachable"},
        {{icmp, 3, 3, 0, ECONNREFUSED}, "Destination Port Unreachable"},
        {{icmp, 3, 4, 1400, EMSGSIZE}, "Frag needed and DF set (mtu = 1400)"},
        {{icmp, 3, 10, 0, EHOSTUNREACH}, "Destination Host Prohibited"},
        {{icmp, 3, 13, 0, EHOSTUNREACH}, "Packet filtered"},
        {{icmp, 3, 15, 0, EHOSTUNREACH}, "Precedence Cutoff"},
        {{icmp, 3, 16, 0, EHOSTUNREACH}, "Dest Unreachable, Bad Code: 16"},
        {{icmp, 11, 0, 0, EHOSTUNREACH}, "Time to live exceeded"},
        {{icmp, 11, 1, 0, EHOSTUNREACH}, "Frag reassembly time exceeded"},
        {{icmp, 12, 0, 20, EPROTO}, "Parameter problem: pointer = 20"},
        {{icmp, 42, 0, 0, EPROTO}, "Bad ICMP type: 42"},
        {{icmp6, 1, 0, 0, ENETUNREACH}, "Destination unreachable: No route"},
        {{icmp6, 1, 1, 0, EACCES}, "Destination unreachable: Administratively prohibited"},
        {{icmp6, 1, 3, 0, EHOSTUNREACH}, "Destination unreachable: Address unreachable"},
        {{icmp6, 1, 4, 0, ECONNREFUSED}, "Destination unreachable: Port unreachable"},
        {{icmp6, 1, 6, 0, EACCES}, "Destination unreachable: Reject route to destination"},
        {{icmp6, 1, 9, 0, EACCES}, "Destination unreachable: Unknown code 9"},
        {{icmp6, 2, 0, 1280, EMSGSIZE}, "Packet too big: mtu=1280"},
        {{icmp6, 3, 0, 0, EHOSTUNREACH}, "Time exceeded: Hop limit"},
        {{icmp6, 4, 1, 40, EPROTO}, "Parameter problem: Unknown header at 40"},
        {{local, 0, 0, 1400, EMSGSIZE}, "message too long (mtu = 1400)"},
        {{local, 0, 0, 0, ECONNREFUSED}, "connection refused"},
        {{other, 0, 0, 0, ENOBUFS}, "no buffer space available"},
    };
    // Type and code are cast to int so they print as digits even if their fields are a
    // character-sized type, which streaming would show as characters.
    for (const auto& [report, words] : cases)
        EXPECT_EQ(errorWords(report), words) << static_cast<int>(report.type) << "/" << static_cast<int>(report.code);
}

}  // namespace
}  // namespace ramblet
