#pragma once
#include <expected>

#include "fd.hpp"
#include "netaddr.hpp"

namespace ramblet {

// True where an IPv6 socket with the IPv6-only option off can bind the IPv4-mapped loopback.
bool hostSupportsIPv4Mapped();
bool hostSupportsIPv4();

// The listening socket for an IPv4 wildcard address: dual-stack IPv6 where the host allows it,
// else IPv4. Broadcast on, no address reuse, the destination of every datagram reported.
std::expected<UniqueFd, OpError> listenUDP(const Endpoint& listenAddr);

// Lets the kernel hand over datagrams of one flow coalesced, with their segment size. False
// where it can't; the batch loop serves either way.
bool enableReceiveOffload(int conn);

}  // namespace ramblet
