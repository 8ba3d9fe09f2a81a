// SPDX-License-Identifier: MIT
#include "endpointkey.hpp"

#include <cstring>

namespace ramblet {

std::optional<EndpointKey> endpointKey(const Endpoint& endpoint) {
    EndpointKey key;
    // The address is copied as raw network-order bytes. An IPv4 address leaves the last twelve
    // bytes zero.
    if (endpoint.family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&endpoint.storage);
        std::memcpy(key.address.data(), &v4->sin_addr, sizeof v4->sin_addr);
        key.family = 4;
    } else if (endpoint.family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.storage);
        std::memcpy(key.address.data(), &v6->sin6_addr, sizeof v6->sin6_addr);
        key.family = 6;
        // Other addresses keep zone 0, so a differing sin6_scope_id on a reply still matches.
        if (needsZone(v6->sin6_addr)) key.zone = v6->sin6_scope_id;
    } else {
        return std::nullopt;
    }
    key.port = portOf(endpoint);
    return key;
}

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
    const auto x = endpointKey(a);
    // False whenever `a` is of neither family, even when `b` is identical to it.
    return x && x == endpointKey(b);
}

std::size_t EndpointKeyHash::operator()(const EndpointKey& key) const {
    // FNV-1a over the bytes that make the key: cheap, and spread enough for a table of targets.
    std::uint64_t hash = 0xcbf29ce484222325u;
    // 64-bit FNV-1a. Where size_t is narrower, the cast at return keeps only its low bits.
    const auto mix = [&hash](std::uint8_t byte) { hash = (hash ^ byte) * 0x100000001b3u; };
    for (const std::uint8_t byte : key.address) mix(byte);
    // The port goes in high byte first and the zone low byte first. Any fixed order works, since
    // equal keys feed equal bytes.
    mix(static_cast<std::uint8_t>(key.port >> 8));
    mix(static_cast<std::uint8_t>(key.port & 0xff));
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<std::uint8_t>(key.zone >> shift));
    mix(key.family);
    return static_cast<std::size_t>(hash);
}

}  // namespace ramblet
