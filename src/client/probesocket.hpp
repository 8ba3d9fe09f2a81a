// SPDX-License-Identifier: MIT
#pragma once
#include <expected>

#include "fd.hpp"
#include "netaddr.hpp"

namespace ramblet {

// A non-blocking UDP socket connected to `to`, so that the network's errors about it (a closed
// port) come back on its error queue, with kernel receive stamps on. With `forbidFragments` every datagram
// leaves whole or not at all, whatever the path's known MTU. Errors are errno values.
std::expected<UniqueFd, int> openProbeSocket(const Endpoint& to, bool forbidFragments);

}  // namespace ramblet
