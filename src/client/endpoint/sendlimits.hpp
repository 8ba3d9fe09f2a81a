// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
namespace ramblet {
// What the probe endpoint may send: one probe's datagrams (IP and UDP headers counted), and every
// probe at once, per second.
struct SendLimits {
    std::uint64_t probeBytes = 4'000'000;
    std::uint64_t bytesPerSecond = 1'250'000;
};
}  // namespace ramblet
