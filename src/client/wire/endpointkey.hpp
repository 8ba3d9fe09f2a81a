// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "netaddr.hpp"

namespace ramblet {

// An address and port as a value to compare and hash: what tells one target from another when
// replies and errors of many arrive on one socket. The zone is part of it only for an address that
// needs one (fe80::1%eth0 and fe80::1%eth1 are two hosts; the kernel fills in no zone for a global
// address's reply); a flow label never is.
struct EndpointKey {
    std::array<std::uint8_t, 16> address{};  // an IPv4 address in the first four bytes
    std::uint32_t zone = 0;  // the interface's index, for a link-local address
    std::uint16_t port = 0;
    std::uint8_t family = 0;  // 4 or 6

    bool operator==(const EndpointKey&) const = default;
};

// Nothing for an address of neither family.
std::optional<EndpointKey> endpointKey(const Endpoint& endpoint);

// The same address and port, both of IPv4 or of IPv6, on the same link where that matters.
bool sameEndpoint(const Endpoint& a, const Endpoint& b);

struct EndpointKeyHash {
    std::size_t operator()(const EndpointKey& key) const;
};

}  // namespace ramblet
