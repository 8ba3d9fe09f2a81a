// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "netaddr.hpp"

namespace ramblet {

// An address and port as a value to compare and hash: what tells one target from another when
// replies and errors of many arrive on one socket. A zone or flow label the kernel fills in is no
// part of it.
struct EndpointKey {
    std::array<std::uint8_t, 16> address{};  // an IPv4 address in the first four bytes
    std::uint16_t port = 0;
    std::uint8_t family = 0;  // 4 or 6

    bool operator==(const EndpointKey&) const = default;
};

// Nothing for an address of neither family.
std::optional<EndpointKey> endpointKey(const Endpoint& endpoint);

// The same address and port, both of IPv4 or of IPv6.
bool sameEndpoint(const Endpoint& a, const Endpoint& b);

struct EndpointKeyHash {
    std::size_t operator()(const EndpointKey& key) const;
};

}  // namespace ramblet
