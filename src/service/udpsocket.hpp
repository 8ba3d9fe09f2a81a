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

// The listening socket as the echo loop sees it.
struct EchoSocket {
    int fd = -1;
    Endpoint local;  // as bound, for error descriptions: [::]:9596
    std::uint16_t port = 0;
    // The kernel takes segmented sends; only then are datagrams also received coalesced.
    bool segmentation = false;
};

// Reads the bound address and what the kernel offers, once, at start-up.
EchoSocket echoSocketFor(int conn);

// Makes a receive on `conn` give up (EAGAIN) after `nanos` without a datagram; 0 waits for ever.
bool setReceiveTimeout(int conn, std::int64_t nanos);

}  // namespace ramblet
