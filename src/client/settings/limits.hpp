// SPDX-License-Identifier: MIT
#pragma once

namespace ramblet {

// The most flows (source ports per target) a run takes, however it is asked for.
inline constexpr int mostFlows = 64;

}  // namespace ramblet
