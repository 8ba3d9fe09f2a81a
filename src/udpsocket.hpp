// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>

#include "fd.hpp"
#include "netaddr.hpp"
#include "operror.hpp"

namespace ramblet {

// True where an IPv6 socket with the IPv6-only option off can bind the IPv4-mapped loopback.
bool hostSupportsIPv4Mapped();
bool hostSupportsIPv4();

// The listening socket on every local address at `port`: dual-stack IPv6 where the host allows
// it, else IPv4. No address reuse; the destination of every datagram reported; no permission to
// send to a broadcast address.
std::expected<UniqueFd, OpError> listenUDP(std::uint16_t port);

// Whether the kernel takes segmented sends (UDP_SEGMENT); older kernels do not know the option.
bool hasSegmentationOffload(int conn);

// Lets the kernel hand over datagrams of one flow coalesced, with their segment size. False
// where it can't; the batch loop serves either way.
bool enableReceiveOffload(int conn);

}  // namespace ramblet
