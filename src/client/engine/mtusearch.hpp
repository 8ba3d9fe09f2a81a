// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <functional>

#include "exchange.hpp"
#include "mtufinding.hpp"
#include "pingtally.hpp"

namespace ramblet {

// An error is retried after a pause this many times before the search gives up, unfinished.
inline constexpr int mtuErrorRetries = 5;

struct MtuEvents {
    std::function<void(const MtuTrial&)> tried;
};

// What a search found, and everything counted on the way.
struct MtuSearchResult {
    MtuFinding finding;
    PingTally tally;
};

// Bisects for the largest payload that makes the round trip byte for byte to `target` through
// `fd` (connected to it, fragments forbidden). A send the kernel refuses as too long means the
// local interface set the limit; silence (twice) or the path's "message too long" means the path
// did; a reply cut or changed means the responder did. Any other error says nothing about the
// size: the size is tried again after a pause of `wait`, and when errors persist the search ends
// unfinished. Each size tried is told through `events`.
MtuSearchResult searchMtu(int fd, const ProbeTarget& target, std::chrono::nanoseconds wait, const MtuEvents& events);

}  // namespace ramblet
