// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ramblet {

// An IPv4 or IPv6 address prefix as typed: the address's bytes and the length after '/'. The
// target lists (-g) and the probe endpoint's --allow both read them; each says what it makes of
// bits set beyond the length.
struct IpPrefix {
    int family = 0;                        // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
    int length = 0;
};

// Why a text is no prefix: no address before '/', or a length that is not 0 to the bits of the
// address's family.
struct IpPrefixError {
    enum class Kind { notAnAddress, badLength };
    Kind kind = Kind::notAnAddress;
    int family = 0;  // of the address, for a bad length
};

// "ADDRESS/LENGTH", LENGTH decimal digits from 0 to the family's bits; an address alone is its
// whole length.
std::expected<IpPrefix, IpPrefixError> parseIpPrefix(std::string_view text);

int addressBits(int family);  // 32 or 128

// The prefix's first address: its bits beyond the length cleared.
IpPrefix networkOf(IpPrefix prefix);

// Whether the first `length` bits of `a` and `b` are the same.
bool sameLeadingBits(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int length);

// "ADDRESS/LENGTH", the address as the system writes it.
std::string ipPrefixText(const IpPrefix& prefix);

}  // namespace ramblet
