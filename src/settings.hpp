#pragma once
#include <cstdint>

namespace ramblet {

// Written only by the command-line parser, before any second thread exists; read-only afterwards.
inline std::int64_t listenPort = 9596;
inline bool debugMode = false;

}  // namespace ramblet
