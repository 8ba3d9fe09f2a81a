// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipprefix.hpp"
#include "netaddr.hpp"

namespace ramblet {

// What the probe endpoint may probe: a network (IPv4 or IPv6, its length) and the ports there.
struct AllowedPrefix {
    IpPrefix prefix;
    std::vector<std::uint16_t> ports;  // never empty
};

// The ports of an entry that names none: those echo services listen on (ramblet's, and echo's).
inline constexpr std::array<std::uint16_t, 2> usualEchoPorts = {9596, 7};

// "PREFIX[:PORT[,PORT...]]": "192.0.2.0/24", "10.96.0.0/12:9596,7", an address alone (a /32 or
// /128), an IPv6 prefix in brackets when ports follow ("[2001:db8::/32]:9596"; bare, it takes
// the usual ports). A prefix with bits set beyond its length is refused: it is likely a typing
// error, and which network was meant is unclear.
std::expected<AllowedPrefix, std::string> parseAllowedPrefix(std::string_view text);

// The entry as it is written back: "10.96.0.0/12:9596,7", "[::1/128]:9596,7".
std::string allowedPrefixText(const AllowedPrefix& allowed);

// How a target's address and port stand: allowed, within no prefix, or within prefixes none of
// which gives its port. An IPv4-mapped IPv6 address is the IPv4 address it carries, matched
// against IPv4 prefixes only: that is where its datagrams go.
enum class Allowance { allowed, addressOutside, portOutside };
Allowance allowanceOf(std::span<const AllowedPrefix> allowed, const Endpoint& target);

bool isAllowed(std::span<const AllowedPrefix> allowed, const Endpoint& target);

// The ports the prefixes holding `target`'s address give, each once, in the order given.
std::vector<std::uint16_t> portsAllowedAt(std::span<const AllowedPrefix> allowed, const Endpoint& target);

// The first of a target's `addresses` that `allowed` takes; else the reason, in a line that names
// the target as asked (`targetText`) and its addresses: none allowed at all, outside every prefix,
// or a port not given where the address is allowed (naming the ports that are).
std::expected<Endpoint, std::string> firstAllowed(std::span<const AllowedPrefix> allowed, std::string_view targetText,
                                                  std::span<const Endpoint> addresses);

// Every entry, as allowedPrefixText writes it, between commas.
std::string allowedListText(std::span<const AllowedPrefix> allowed);

// Where the endpoint listens: "[ADDRESS]:PORT", "ADDRESS:PORT", or ":PORT" for every address of
// both families. Port 0 lets the system choose.
std::expected<Endpoint, std::string> parseListenAddress(std::string_view text);

}  // namespace ramblet
