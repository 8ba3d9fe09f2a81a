// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>

namespace ramblet {

// The largest UDP payload each family carries: 65535 less the IPv4 header (20) and the UDP
// header (8); an IPv6 payload length does not count the IPv6 header, so only the UDP header.
inline constexpr std::int64_t maxPayloadIPv4 = 65507;
inline constexpr std::int64_t maxPayloadIPv6 = 65527;
// Room for any datagram the kernel hands over.
inline constexpr std::size_t maxDatagramSize = 65535;

inline constexpr std::int64_t ipv4HeaderSize = 20;
inline constexpr std::int64_t ipv6HeaderSize = 40;
inline constexpr std::int64_t udpHeaderSize = 8;

// A port number as the protocol carries it.
constexpr bool isPortNumber(std::int64_t value) { return value >= 0 && value <= 65535; }

}  // namespace ramblet
