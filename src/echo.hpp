// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>

#include "netaddr.hpp"
#include "stats.hpp"

namespace ramblet {

inline constexpr std::size_t maxDatagramSize = 65535;

// The listening socket as the loop sees it.
struct EchoSocket {
    int fd = -1;
    Endpoint local;  // as bound, for error descriptions: [::]:9596
    std::uint16_t port = 0;
    // The kernel takes segmented sends; only then are datagrams also received coalesced.
    bool segmentation = false;
};

// Reads the bound address and what the kernel offers, once, at start-up.
EchoSocket echoSocketFor(int conn);

// Logs the receive failure in errno, at info level so that it is always seen.
void logReceiveFailure(const EchoSocket& socket);

// Answers datagrams on `conn` for the rest of the process's life: one at a time with their log
// lines in debug mode, in batches otherwise.
[[noreturn]] void handleUDP(int conn);

}  // namespace ramblet
