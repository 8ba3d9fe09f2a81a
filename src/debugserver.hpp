// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <span>

#include "echo.hpp"

namespace ramblet {

// Receives one datagram into `buffer`, counts it and answers it, with its debug lines: the
// "Received from" line, then the sent or failed line (or one "not responding" line instead).
void serveNext(const EchoSocket& socket, std::span<std::byte> buffer);

}  // namespace ramblet
