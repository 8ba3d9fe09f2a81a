// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

#include "defaults.hpp"

namespace ramblet {

// Written only by the command-line parser, before any second thread exists; read-only afterwards.
inline std::int64_t listenPort = defaultPort;
inline bool debugMode = false;

}  // namespace ramblet
