// SPDX-License-Identifier: MIT
#include "icmpwords.hpp"

#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>

#include <iterator>
#include <string_view>

#include "errnotext.hpp"

namespace ramblet {

namespace {

// Destination unreachable over IPv4, by code.
constexpr std::string_view unreachable4[] = {
    "Destination Net Unreachable",
    "Destination Host Unreachable",
    "Destination Protocol Unreachable",
    "Destination Port Unreachable",
    "Frag needed and DF set",
    "Source Route Failed",
    "Destination Net Unknown",
    "Destination Host Unknown",
    "Source Host Isolated",
    "Destination Net Prohibited",
    "Destination Host Prohibited",
    "Destination Net Unreachable for Type of Service",
    "Destination Host Unreachable for Type of Service",
    "Packet filtered",
    "Precedence Violation",
    "Precedence Cutoff",
};

// Destination unreachable over IPv6, by code.
constexpr std::string_view unreachable6[] = {
    "No route",
    "Administratively prohibited",
    "Beyond scope of source address",
    "Address unreachable",
    "Port unreachable",
    "Source address failed ingress/egress policy",
    "Reject route to destination",
};

// N comes from the array, so a named code is found by index. Past the end, the unknown prefix is
// followed by the decimal code, so IPv6 code 9 reads "Unknown code 9".
template <std::size_t N>
std::string byCode(const std::string_view (&names)[N], std::uint8_t code, std::string_view unknown) {
    if (code < N) return std::string(names[code]);
    return std::string(unknown) + std::to_string(code);
}

std::string icmp4Words(const ErrorReport& r) {
    switch (r.type) {
        case ICMP_DEST_UNREACH:
            // Fragmentation needed is checked before the table because only here is the next hop's
            // MTU, carried in `info`, shown.
            if (r.code == ICMP_FRAG_NEEDED) return "Frag needed and DF set (mtu = " + std::to_string(r.info) + ")";
            return byCode(unreachable4, r.code, "Dest Unreachable, Bad Code: ");
        case ICMP_SOURCE_QUENCH: return "Source Quench";
        case ICMP_TIME_EXCEEDED:
            // Only the two time-exceeded codes are named. Any other code is shown as a number.
            if (r.code == ICMP_EXC_TTL) return "Time to live exceeded";
            if (r.code == ICMP_EXC_FRAGTIME) return "Frag reassembly time exceeded";
            return "Time exceeded, Bad Code: " + std::to_string(r.code);
        // For a parameter problem, `info` holds the pointer to the offending byte.
        case ICMP_PARAMETERPROB: return "Parameter problem: pointer = " + std::to_string(r.info);
        default: return "Bad ICMP type: " + std::to_string(r.type);
    }
}

std::string icmp6Words(const ErrorReport& r) {
    switch (r.type) {
        // The prefix is kept even when byCode finds no name for the code.
        case ICMP6_DST_UNREACH: return "Destination unreachable: " + byCode(unreachable6, r.code, "Unknown code ");
        case ICMP6_PACKET_TOO_BIG: return "Packet too big: mtu=" + std::to_string(r.info);
        case ICMP6_TIME_EXCEEDED:
            if (r.code == ICMP6_TIME_EXCEED_TRANSIT) return "Time exceeded: Hop limit";
            if (r.code == ICMP6_TIME_EXCEED_REASSEMBLY) return "Time exceeded: Defragmentation failure";
            return "Time exceeded: Unknown code " + std::to_string(r.code);
        case ICMP6_PARAM_PROB: {
            constexpr std::string_view problems[] = {"Wrong header field", "Unknown header", "Unknown option"};
            // Only codes 0 to 2 have names. Higher codes print their number, and `info` gives the
            // offset.
            const std::string what = r.code < std::size(problems) ? std::string(problems[r.code])
                                                                   : "Unknown code " + std::to_string(r.code);
            return "Parameter problem: " + what + " at " + std::to_string(r.info);
        }
        default: return "Bad ICMP type: " + std::to_string(r.type);
    }
}

}  // namespace

// The origin picks the words. ICMP reports are worded by type and code, and every other origin by
// its errno.
std::string errorWords(const ErrorReport& report) {
    switch (report.origin) {
        case ErrorOrigin::icmp: return icmp4Words(report);
        case ErrorOrigin::icmp6: return icmp6Words(report);
        case ErrorOrigin::local:
            // The local stack's "message too long" carries the interface's MTU.
            if (report.info) return errnoText(report.error) + " (mtu = " + std::to_string(report.info) + ")";
            return errnoText(report.error);
        // An unknown origin falls through to its errno text, the same as a local error without
        // `info`.
        case ErrorOrigin::other: break;
    }
    return errnoText(report.error);
}

}  // namespace ramblet
