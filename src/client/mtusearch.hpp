// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

#include "mtufinding.hpp"
#include "pingtally.hpp"

namespace ramblet {

// One size tried, and how it went.
struct MtuTrial {
    enum class Outcome { fits, tooLongHere, failed, silent };
    std::int64_t size = 0;
    Outcome outcome = Outcome::silent;
    std::int64_t roundTrip = 0;  // nanoseconds, when it fits
    int error = 0;               // errno, when it failed
};

struct MtuEvents {
    std::function<void(const MtuTrial&)> tried;
};

// Bisects for the largest payload that makes the round trip on `fd` (connected, fragments
// forbidden, of `family`). A send the kernel refuses as too long means the local interface set
// the limit; silence (twice) or the path's "message too long" means the path did. Every probe
// sent is counted in `tally`; each size tried is reported through `events`.
MtuFinding searchMtu(int fd, int family, std::chrono::nanoseconds wait, std::uint32_t stream, PingTally& tally,
                     const MtuEvents& events);

}  // namespace ramblet
