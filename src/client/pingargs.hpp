// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "defaults.hpp"
#include "flags.hpp"
#include "udpsizes.hpp"

namespace ramblet {

// The longest interval, wait or deadline taken: what a person can still mean. Longer ones are a
// usage error rather than a clock sum that overflows.
inline constexpr std::chrono::nanoseconds longestDuration = std::chrono::hours(24 * 30);

// Where to send: a host name or address and a port.
struct PingTarget {
    std::string host;
    std::uint16_t port = static_cast<std::uint16_t>(defaultPort);
};

// What ramblet-ping was asked to do.
struct PingSettings {
    std::int64_t count = 0;  // 0: until interrupted
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
    std::int64_t size = 64;
    std::chrono::nanoseconds wait = std::chrono::seconds(1);
    std::chrono::nanoseconds deadline{0};  // 0: none
    bool quiet = false;
    bool json = false;
    bool mtu = false;
    bool ipv4Only = false;
    bool ipv6Only = false;
    PingTarget target;
};

// The command-line error for a payload larger than the family carries.
std::string payloadTooLarge(std::int64_t size);

// HOST, HOST:PORT, [ADDRESS]:PORT or [ADDRESS]; an IPv6 address without brackets is all host.
// Returns the reason when the text is not one of these.
std::expected<PingTarget, std::string> parseTarget(std::string_view text);

// The options, then exactly one target.
std::expected<PingSettings, FlagStop> parsePingArgs(std::span<const std::string_view> args);

std::string pingUsageText(std::string_view programName);

}  // namespace ramblet
