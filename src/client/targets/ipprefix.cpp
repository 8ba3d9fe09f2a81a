// SPDX-License-Identifier: MIT
#include "ipprefix.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ramblet {

// Every family other than AF_INET is counted as 128 bits.
int addressBits(int family) { return family == AF_INET ? 32 : 128; }

// The address is tried as IPv4 first and then as IPv6, written into `bytes`; for IPv4, the last 12
// bytes stay zero. Without a '/', the whole text is the address and the length is all of the
// family's bits.
std::expected<IpPrefix, IpPrefixError> parseIpPrefix(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    IpPrefix prefix;
    if (::inet_pton(AF_INET, address.c_str(), prefix.bytes.data()) == 1)
        prefix.family = AF_INET;
    else if (::inet_pton(AF_INET6, address.c_str(), prefix.bytes.data()) == 1)
        prefix.family = AF_INET6;
    else
        return std::unexpected(IpPrefixError{IpPrefixError::Kind::notAnAddress, 0});
    prefix.length = addressBits(prefix.family);
    if (slash == std::string_view::npos) return prefix;
    const std::string_view lengthText = text.substr(slash + 1);
    int length = -1;
    const auto [end, error] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    // Digits only: from_chars would take a sign.
    if (lengthText.empty() || lengthText.find_first_not_of("0123456789") != std::string_view::npos ||
        error != std::errc() || end != lengthText.data() + lengthText.size() || length > prefix.length)
        return std::unexpected(IpPrefixError{IpPrefixError::Kind::badLength, prefix.family});
    prefix.length = length;
    return prefix;
}

IpPrefix networkOf(IpPrefix prefix) {
    for (std::size_t i = 0; i < prefix.bytes.size(); ++i) {
        // This is the number of bits kept in byte i. For length 20, bytes 0 and 1 keep 8, byte 2
        // keeps 4 (mask 0xf0), and every later byte is cleared.
        const int keep = std::clamp(prefix.length - static_cast<int>(i) * 8, 0, 8);
        prefix.bytes[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    }
    return prefix;
}

// Whole bytes are compared first, then the top `rest` bits of the next byte. With length from 0 to
// 128, a[whole] is read only when rest is nonzero, so whole is below 16.
bool sameLeadingBits(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int length) {
    const auto whole = static_cast<std::size_t>(length / 8);
    const int rest = length % 8;
    if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

std::string ipPrefixText(const IpPrefix& prefix) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(prefix.family, prefix.bytes.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefix.length);
}

}  // namespace ramblet
