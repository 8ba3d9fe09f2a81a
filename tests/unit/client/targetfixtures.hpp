// SPDX-License-Identifier: MIT
#pragma once
// Targets as the client's unit tests compare them.
#include <string>
#include <vector>

#include "pingtarget.hpp"

namespace ramblet {

// Each target as its text, "host:port".
inline std::vector<std::string> texts(const std::vector<PingTarget>& targets) {
    std::vector<std::string> out;
    for (const PingTarget& target : targets) out.push_back(targetText(target));
    return out;
}

}  // namespace ramblet
