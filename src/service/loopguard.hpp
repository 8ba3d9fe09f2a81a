// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

#include "netaddr.hpp"

namespace ramblet {

// Why a datagram from `peer` must not be answered, or nullptr. Port 0, another service's port
// or our own could start an endless loop between echo services; a multicast source is never a
// real sender, and answering it would reach a whole group.
const char* refusalReason(const Endpoint& peer, std::uint16_t ownPort);

}  // namespace ramblet
