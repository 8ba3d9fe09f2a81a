// SPDX-License-Identifier: MIT
#pragma once
#include <memory>

#include "stats.hpp"

namespace ramblet::test {

// Puts the process's traffic figures back to their state at start, whatever fields they have.
inline void resetStats() {
    std::destroy_at(&statsData);
    std::construct_at(&statsData);
}

}  // namespace ramblet::test
