// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lookupfailure.hpp"
#include "netaddr.hpp"

namespace ramblet {

// The addresses of `host` at `port`, in the resolver's order; AF_UNSPEC for either family.
// Why, and of which kind, when there is none.
std::expected<std::vector<Endpoint>, LookupError> resolveHost(const std::string& host, std::uint16_t port, int family);

}  // namespace ramblet
