// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

namespace ramblet {

// The UDP port the service listens on and the client sends to unless told otherwise.
inline constexpr std::int64_t defaultPort = 9596;

}  // namespace ramblet
