// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "netaddr.hpp"
#include "pingtarget.hpp"

namespace ramblet {

// The most addresses -g takes from one prefix: a /16 of IPv4, a /112 of IPv6.
inline constexpr std::uint64_t mostPrefixAddresses = 65536;

// Every address of a prefix, at one port: "127.0.1.0/30:9596", "[2001:db8::/126]:9596", or
// without the port (the default). Host bits set in the address are ignored, as the prefix alone
// says which addresses are meant.
struct TargetPrefix {
    int family = 0;                      // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> base{};  // the first address of the prefix (4 bytes used for IPv4)
    int length = 0;                      // prefix length in bits
    std::uint16_t port = 0;
};

// The prefix `text` names, or the reason it names none (not an address, a length out of range,
// more than mostPrefixAddresses addresses, none to probe, link-local addresses, whose interface a
// prefix cannot say).
std::expected<TargetPrefix, std::string> parseTargetPrefix(std::string_view text);

// How many addresses the prefix gives: all of them for IPv6 and for IPv4 /31 and /32; without the
// network and broadcast addresses for a shorter IPv4 prefix (also when written as IPv4-mapped IPv6
// addresses, ::ffff:192.0.2.0/120); never an unspecified address (0.0.0.0, ::, ::ffff:0.0.0.0).
std::uint64_t prefixAddressCount(const TargetPrefix& prefix);

// The prefix's addresses as targets, in ascending order, as prefixAddressCount counts them.
std::vector<PingTarget> prefixTargets(const TargetPrefix& prefix);

// The address of these bytes (4 for IPv4) at port 0.
Endpoint endpointOfAddress(int family, const std::array<std::uint8_t, 16>& address);
// The address `offset` after `base` (4 bytes used for IPv4); the caller keeps the offset within
// the family's addresses, so no carry leaves them.
std::array<std::uint8_t, 16> addressAfter(int family, const std::array<std::uint8_t, 16>& base, std::uint64_t offset);
// How many bytes an address of the family has: 4 for IPv4, 16 for IPv6.
std::size_t addressBytes(int family);
// The address as the system writes it.
std::string addressText(int family, const std::array<std::uint8_t, 16>& address);
// Whether the address is one that means nothing without its interface (link-local IPv6).
bool needsLinkZone(int family, const std::array<std::uint8_t, 16>& address);

// The prefix as it is written on the command line, with its port: it parses back the same.
std::string prefixText(const TargetPrefix& prefix);

}  // namespace ramblet
