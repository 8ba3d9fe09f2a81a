// SPDX-License-Identifier: MIT
#pragma once
#include <optional>

#include "netaddr.hpp"

namespace ramblet {

// The path MTU a connected socket of `family` sees, as the kernel knows it: the outgoing
// interface's, or less once the path has said so ("fragmentation needed", "packet too big").
// Capped at the largest packet of the family.
std::optional<int> pathMtu(int fd, int family);

// The MTU of the interface that the route to `to` leaves by, from the source address and the
// interface the socket `fd` is bound to (if any), as the kernel's routing table says.
std::optional<int> outgoingInterfaceMtu(int fd, const Endpoint& to);

}  // namespace ramblet
