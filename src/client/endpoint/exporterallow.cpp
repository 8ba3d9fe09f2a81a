// SPDX-License-Identifier: MIT
#include "exporterallow.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "quote.hpp"

namespace ramblet {

namespace {

// The address's bytes and family, an IPv4-mapped one as IPv4.
AllowedPrefix addressOf(const Endpoint& address) {
    AllowedPrefix found;
    if (address.family() == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address.storage);
        found.family = AF_INET;
        std::memcpy(found.bytes.data(), &v4.sin_addr, 4);
        found.length = 32;
    } else if (address.family() == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
        if (isIPv4Mapped(v6.sin6_addr)) {
            found.family = AF_INET;
            std::memcpy(found.bytes.data(), v6.sin6_addr.s6_addr + 12, 4);
            found.length = 32;
        } else {
            found.family = AF_INET6;
            std::memcpy(found.bytes.data(), v6.sin6_addr.s6_addr, 16);
            found.length = 128;
        }
    }
    return found;
}

}  // namespace

std::expected<AllowedPrefix, std::string> parseAllowedPrefix(std::string_view text) {
    const auto prefix = parseIpPrefix(text);
    if (!prefix && prefix.error().kind == IpPrefixError::Kind::notAnAddress)
        return std::unexpected("--allow: " + quote(text) + " is not an address or prefix (such as 10.96.0.0/12 or ::1)");
    if (!prefix)
        return std::unexpected("--allow: " + quote(text) + ": the length after '/' must be 0 to " +
                               std::to_string(addressBits(prefix.error().family)));
    const IpPrefix network = networkOf(*prefix);
    if (network.bytes != prefix->bytes)
        return std::unexpected("--allow: " + quote(text) + " has bits set beyond its length; the network is " +
                               ipPrefixText(network));
    return *prefix;
}

bool isAllowed(std::span<const AllowedPrefix> prefixes, const Endpoint& address) {
    const AllowedPrefix probed = addressOf(address);
    for (const AllowedPrefix& prefix : prefixes)
        if (prefix.family == probed.family && sameLeadingBits(prefix.bytes, probed.bytes, prefix.length)) return true;
    return false;
}

std::expected<Endpoint, std::string> parseListenAddress(std::string_view text) {
    const std::string usage = "--serve: " + quote(text) + " is not [ADDRESS]:PORT";
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(usage);
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size())
        return std::unexpected("--serve: " + quote(text) + ": the port must be 0 to 65535");
    if (host.empty()) {
        // Both families on one socket: the IPv6 any-address with IPv4 mapped onto it.
        return ipv6Endpoint(in6addr_any, port);
    }
    const bool bracketed = host.starts_with('[') && host.ends_with(']');
    if (bracketed) host = host.substr(1, host.size() - 2);
    const std::string address(host);
    in_addr v4{};
    in6_addr v6{};
    if (!bracketed && ::inet_pton(AF_INET, address.c_str(), &v4) == 1) return ipv4Endpoint(v4, port);
    if (bracketed && ::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return ipv6Endpoint(v6, port);
    return std::unexpected(usage + " (a numeric address, an IPv6 one in brackets)");
}

}  // namespace ramblet
