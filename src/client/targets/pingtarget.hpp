// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "defaults.hpp"

namespace ramblet {

// Where to send: a host name or address and a port.
struct PingTarget {
    std::string host;
    std::uint16_t port = static_cast<std::uint16_t>(defaultPort);
};

// HOST, HOST:PORT, [ADDRESS]:PORT or [ADDRESS]; an IPv6 address without brackets is all host.
// Returns the reason when the text is not one of these.
std::expected<PingTarget, std::string> parseTarget(std::string_view text);

// HOST:PORT as the arguments and the summaries write a target: "[::1]:9596" for an IPv6 address.
std::string targetText(const PingTarget& target);

}  // namespace ramblet
