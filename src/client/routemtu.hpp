// SPDX-License-Identifier: MIT
#pragma once
#include <optional>

namespace ramblet {

// The MTU of the route a connected socket of `family` uses, as the kernel knows it.
std::optional<int> routeMtu(int fd, int family);

}  // namespace ramblet
