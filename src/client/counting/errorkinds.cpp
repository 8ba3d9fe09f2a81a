// SPDX-License-Identifier: MIT
#include "errorkinds.hpp"

#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>

#include <cerrno>

namespace ramblet {

namespace {

// Permission errors are grouped with route and host failures as unreachable; any errno not listed
// is other.
ErrorKind kindOfErrno(int error) {
    switch (error) {
        case ECONNREFUSED: return ErrorKind::refused;
        case EMSGSIZE: return ErrorKind::tooBig;
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case EACCES:
        case EPERM: return ErrorKind::unreachable;
        default: return ErrorKind::other;
    }
}

}  // namespace

std::string_view errorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::unreachable: return "unreachable";
        case ErrorKind::refused: return "refused";
        case ErrorKind::ttlExceeded: return "ttl_exceeded";
        case ErrorKind::tooBig: return "too_big";
        case ErrorKind::sendRefused: return "send_refused";
        case ErrorKind::other: return "other";
    }
    // Reached only by a value outside the enumerators, which the switch does not name.
    return "other";
}

ErrorKind errorKindOf(const ErrorReport& report) {
    switch (report.origin) {
        // ICMP is sorted by type and code; local and other origins fall through to the errno
        // mapping below.
        case ErrorOrigin::icmp:
            if (report.type == ICMP_DEST_UNREACH) {
                // Port unreachable means nobody listens, and fragmentation needed means too large
                // for a hop; every other unreachable code is plain unreachable.
                if (report.code == ICMP_PORT_UNREACH) return ErrorKind::refused;
                if (report.code == ICMP_FRAG_NEEDED) return ErrorKind::tooBig;
                return ErrorKind::unreachable;
            }
            // Only the TTL code of time exceeded counts; reassembly time exceeded falls to other.
            if (report.type == ICMP_TIME_EXCEEDED && report.code == ICMP_EXC_TTL) return ErrorKind::ttlExceeded;
            return ErrorKind::other;
        case ErrorOrigin::icmp6:
            if (report.type == ICMP6_DST_UNREACH)
                return report.code == ICMP6_DST_UNREACH_NOPORT ? ErrorKind::refused : ErrorKind::unreachable;
            // ICMPv6 gives packet too big a type of its own, so any code maps to tooBig.
            if (report.type == ICMP6_PACKET_TOO_BIG) return ErrorKind::tooBig;
            if (report.type == ICMP6_TIME_EXCEEDED && report.code == ICMP6_TIME_EXCEED_TRANSIT)
                return ErrorKind::ttlExceeded;
            return ErrorKind::other;
        case ErrorOrigin::local:
        case ErrorOrigin::other: break;
    }
    return kindOfErrno(report.error);
}

std::uint64_t ErrorKindCounts::total() const {
    // The total adds every kind, send_refused included.
    std::uint64_t sum = 0;
    for (const std::uint64_t count : counts) sum += count;
    return sum;
}

}  // namespace ramblet
