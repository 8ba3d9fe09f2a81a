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

// An address as it is probed, whoever looked it up: an IPv4-mapped one as the IPv4 address it
// maps, so that it goes on a run's IPv4 socket and is counted and shown as that; a zone only where
// the address needs one, as the kernel gives it in replies.
Endpoint probedEndpoint(const Endpoint& found);

// The addresses of `host` at `port`, in the resolver's order; AF_UNSPEC for either family.
// Each as probedEndpoint makes it; an address is taken in either family and then checked against
// `family`. Addresses never probed (unspecified ones, link-local ones without their interface)
// are left out. Why, and of which kind, when there is none.
std::expected<std::vector<Endpoint>, LookupError> resolveHost(const std::string& host, std::uint16_t port, int family);

}  // namespace ramblet
