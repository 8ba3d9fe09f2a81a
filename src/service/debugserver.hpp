// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <expected>
#include <span>

#include "udpsocket.hpp"

namespace ramblet {

// Receives one datagram into `buffer`, counts it and answers it, with its debug lines: the
// "Received from" line, then the sent or failed line (or one "not responding" line instead).
// A failed receive is its errno, for the loop to report.
std::expected<void, int> serveNext(const EchoSocket& socket, std::span<std::byte> buffer);

}  // namespace ramblet
