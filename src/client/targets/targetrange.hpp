// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pingtarget.hpp"

namespace ramblet {

// Every address from one to another, both included, at one port: fping's -g START END.
struct TargetRange {
    int family = 0;  // AF_INET or AF_INET6, the same for both ends
    std::array<std::uint8_t, 16> first{};  // 4 bytes used for IPv4
    std::array<std::uint8_t, 16> last{};
    std::uint16_t port = 0;
};

// The range from `start` to `end`, each an address written as a target is (192.0.2.1,
// 192.0.2.9:7, [2001:db8::1]:7, 2001:db8::1). The port is the one either end gives (both alike
// when both do), else the default. The reason, one line, when the ends are no addresses, of two
// families, give two ports, come in the wrong order, span more than mostPrefixAddresses addresses
// or hold none to probe, or are link-local.
std::expected<TargetRange, std::string> parseTargetRange(std::string_view start, std::string_view end);

// How many addresses the range gives: every one but an unspecified address (0.0.0.0, ::,
// ::ffff:0.0.0.0), which names no host.
std::uint64_t rangeAddressCount(const TargetRange& range);

// The range's addresses as targets, in ascending order, as rangeAddressCount counts them.
std::vector<PingTarget> rangeTargets(const TargetRange& range);

// The range in one word, "192.0.2.1-192.0.2.9:7" or "[2001:db8::1-2001:db8::9]:7", as a run
// keeps it beside its prefixes; parseTargetRangeText reads it back.
std::string rangeText(const TargetRange& range);
std::expected<TargetRange, std::string> parseTargetRangeText(std::string_view text);

// The range as the command line gives it: "START", "END:PORT" ("[END]:PORT" for IPv6).
std::array<std::string, 2> rangeWords(const TargetRange& range);

}  // namespace ramblet
