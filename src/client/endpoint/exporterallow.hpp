// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ipprefix.hpp"
#include "netaddr.hpp"

namespace ramblet {

// An address prefix the probe endpoint may probe: an IPv4 or IPv6 network and its length.
using AllowedPrefix = IpPrefix;

// "192.0.2.0/24", "2001:db8::/32", or an address alone (a /32 or /128). A prefix with bits set
// beyond its length is refused: it is likely a typing error, and which network was meant is unclear.
std::expected<AllowedPrefix, std::string> parseAllowedPrefix(std::string_view text);

// Whether `address` is in one of `prefixes`. An IPv4-mapped IPv6 address is the IPv4 address it
// carries: that is where its datagrams go.
bool isAllowed(std::span<const AllowedPrefix> prefixes, const Endpoint& address);

// Where the endpoint listens: "[ADDRESS]:PORT", "ADDRESS:PORT", or ":PORT" for every address of
// both families. Port 0 lets the system choose.
std::expected<Endpoint, std::string> parseListenAddress(std::string_view text);

}  // namespace ramblet
