// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "icmpwords.hpp"

namespace ramblet {

// Errors about probes sorted into the few kinds a person acts on differently: no way there
// (unreachable), nobody listening (refused), too many hops (ttl_exceeded), too large for a hop
// (too_big), a send this host refused (send_refused), and everything else (other).
enum class ErrorKind { unreachable, refused, ttlExceeded, tooBig, sendRefused, other };

inline constexpr std::array<ErrorKind, 6> errorKinds = {ErrorKind::unreachable, ErrorKind::refused,
                                                        ErrorKind::ttlExceeded, ErrorKind::tooBig,
                                                        ErrorKind::sendRefused, ErrorKind::other};

// "unreachable", "refused", "ttl_exceeded", "too_big", "send_refused", "other".
std::string_view errorKindName(ErrorKind kind);

// The kind of an error reported about a probe: by its ICMP type and code, or, when the local
// stack raised it, by the errno it carries.
ErrorKind errorKindOf(const ErrorReport& report);

// Errors counted by kind.
struct ErrorKindCounts {
    std::array<std::uint64_t, errorKinds.size()> counts{};

    std::uint64_t& operator[](ErrorKind kind) { return counts[static_cast<std::size_t>(kind)]; }
    std::uint64_t operator[](ErrorKind kind) const { return counts[static_cast<std::size_t>(kind)]; }
    std::uint64_t total() const;
};

}  // namespace ramblet
