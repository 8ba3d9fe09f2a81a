// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

namespace ramblet {

inline constexpr std::int64_t defaultPort = 9596;

// Written only by the command-line parser, before any second thread exists; read-only afterwards.
inline std::int64_t listenPort = defaultPort;
inline bool debugMode = false;

}  // namespace ramblet
