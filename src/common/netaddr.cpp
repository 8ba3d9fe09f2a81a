// SPDX-License-Identifier: MIT
#include "netaddr.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace ramblet {

// The rest of the storage stays zeroed from its initializer; the port is stored in network byte
// order.
Endpoint ipv4Endpoint(in_addr address, std::uint16_t port) {
    Endpoint endpoint;
    auto* sin = reinterpret_cast<sockaddr_in*>(&endpoint.storage);
    sin->sin_family = AF_INET;
    sin->sin_addr = address;
    sin->sin_port = htons(port);
    endpoint.length = sizeof(sockaddr_in);
    return endpoint;
}

// A scope ID of 0 names no interface; endpointText then prints no zone.
Endpoint ipv6Endpoint(const in6_addr& address, std::uint16_t port, std::uint32_t scopeId) {
    Endpoint endpoint;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&endpoint.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = address;
    sin6->sin6_port = htons(port);
    sin6->sin6_scope_id = scopeId;
    endpoint.length = sizeof(sockaddr_in6);
    return endpoint;
}

// Converts back to host byte order; an endpoint of any other family, including an empty one, gives
// 0.
std::uint16_t portOf(const Endpoint& endpoint) {
    if (endpoint.family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&endpoint.storage)->sin_port);
    if (endpoint.family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&endpoint.storage)->sin6_port);
    return 0;
}

bool isIPv4Mapped(const in6_addr& address) {
    // The first ten bytes are zero and the next two 0xff; the last four, which hold the IPv4
    // address, are not compared.
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.s6_addr, prefix, sizeof prefix) == 0;
}

in6_addr ipv4Mapped(in_addr address) {
    in6_addr mapped{};
    mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
    // The IPv4 address is already in network order, so its four bytes go unchanged into the last
    // four places.
    std::memcpy(mapped.s6_addr + 12, &address, sizeof address);
    return mapped;
}

bool isMulticast(const Endpoint& endpoint) {
    if (endpoint.family() == AF_INET)
        return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(&endpoint.storage)->sin_addr.s_addr));
    if (endpoint.family() != AF_INET6) return false;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(&endpoint.storage)->sin6_addr;
    // Only the first IPv4 byte decides class D, so shifting it to the top is enough for
    // IN_MULTICAST: 224 to 239 gives true.
    if (isIPv4Mapped(address)) return IN_MULTICAST(std::uint32_t{address.s6_addr[12]} << 24);
    return IN6_IS_ADDR_MULTICAST(&address);
}

Endpoint withoutIPv4Mapping(const Endpoint& endpoint) {
    if (endpoint.family() != AF_INET6) return endpoint;
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.storage);
    if (!isIPv4Mapped(sin6->sin6_addr)) return endpoint;
    in_addr address{};
    std::memcpy(&address, sin6->sin6_addr.s6_addr + 12, sizeof address);
    // The port goes through portOf and back through ipv4Endpoint, so its byte order survives, and
    // the IPv6 scope ID is dropped.
    return ipv4Endpoint(address, portOf(endpoint));
}

bool isUnspecified(const Endpoint& endpoint) {
    const Endpoint plain = withoutIPv4Mapping(endpoint);
    if (plain.family() == AF_INET) return reinterpret_cast<const sockaddr_in*>(&plain.storage)->sin_addr.s_addr == 0;
    if (plain.family() != AF_INET6) return false;
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&plain.storage)->sin6_addr);
}

bool needsZone(const in6_addr& address) {
    return IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_MC_LINKLOCAL(&address) || IN6_IS_ADDR_MC_NODELOCAL(&address);
}

namespace {

std::string ipv4Text(const unsigned char* bytes) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i) text += '.';
        text += std::to_string(bytes[i]);
    }
    return text;
}

std::string zoneText(std::uint32_t scopeId) {
    char name[IF_NAMESIZE];
    // The interface name when the index still names one, else the bare number, so an interface
    // that has gone still prints as "%3".
    if (::if_indextoname(scopeId, name)) return name;
    return std::to_string(scopeId);
}

}  // namespace

std::string ipv6Text(const in6_addr& address) {
    // A mapped address prints in dotted IPv4 form, never as ::ffff:a.b.c.d.
    if (isIPv4Mapped(address)) return ipv4Text(address.s6_addr + 12);
    unsigned groups[8];
    // Groups are big-endian 16-bit pairs: bytes 0x20 and 0x01 give group 0x2001.
    for (int i = 0; i < 8; ++i) groups[i] = (address.s6_addr[2 * i] << 8) | address.s6_addr[2 * i + 1];

    // The longest run of two or more zero groups becomes "::"; the first wins a tie.
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // For 2001:db8:0:0:1:0:0:1 both zero runs have length 2, so bestStart stays 2 and the text
        // is 2001:db8::1:0:0:1.
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }

    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        // The whole run is skipped at once; when no run qualifies bestStart is -1 and this never
        // matches, and eight zero groups give just "::".
        if (i == bestStart) {
            text += "::";
            i += bestLength - 1;
            continue;
        }
        // No separator goes after "::" or before the first group, which keeps "::1" from becoming
        // ":::1".
        if (!text.empty() && text.back() != ':') text += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (groups[i] >> shift) & 0xf;
            // Leading zeros in a group are dropped, but the last digit is always written, so a
            // zero group prints as "0".
            if (digit || started || shift == 0) {
                text += hex[digit];
                started = true;
            }
        }
    }
    return text;
}

std::string ipText(const Endpoint& endpoint) {
    if (endpoint.family() == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&endpoint.storage);
        // sin_addr is in network order, so its bytes run in the order they are printed.
        return ipv4Text(reinterpret_cast<const unsigned char*>(&sin->sin_addr));
    }
    if (endpoint.family() == AF_INET6)
        return ipv6Text(reinterpret_cast<const sockaddr_in6*>(&endpoint.storage)->sin6_addr);
    return "?";
}

std::string hostPortText(std::string_view host, std::uint16_t port) {
    // Any colon marks an IPv6 host, so hosts like "2001:db8::1" and "fe80::1%2" are bracketed and
    // names or IPv4 text are not.
    const bool bracketed = host.find(':') != std::string_view::npos;
    std::string text;
    if (bracketed) text += '[';
    text += host;
    if (bracketed) text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}

std::string endpointText(const Endpoint& endpoint) {
    if (endpoint.family() != AF_INET6) return hostPortText(ipText(endpoint), portOf(endpoint));
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.storage);
    if (isIPv4Mapped(sin6->sin6_addr)) return hostPortText(ipText(endpoint), portOf(endpoint));
    std::string host = ipv6Text(sin6->sin6_addr);
    // Only a nonzero scope ID adds "%zone", and it goes inside the brackets: [fe80::1%2]:9596.
    if (sin6->sin6_scope_id != 0) {
        host += '%';
        host += zoneText(sin6->sin6_scope_id);
    }
    return hostPortText(host, portOf(endpoint));
}

}  // namespace ramblet
