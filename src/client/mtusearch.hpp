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
    enum class Outcome {
        fits,          // the reply came back byte for byte
        tooLongHere,   // the local interface refused to send it
        tooLongOnPath, // the path reported it too long
        changed,       // the reply came back cut or changed: the echo does not return this size
        failed,        // any other error: no verdict on the size
        silent,        // no reply within the wait
    };
    std::int64_t size = 0;
    Outcome outcome = Outcome::silent;
    std::int64_t roundTrip = 0;  // nanoseconds, when a reply came
    int error = 0;               // errno, when it failed
    std::size_t replyBytes = 0;  // when it changed
    std::size_t differing = 0;   // when it changed: bytes that differ, apart from the cut
};

// An error is retried after a pause this many times before the search gives up, unfinished.
inline constexpr int mtuErrorRetries = 5;

struct MtuEvents {
    std::function<void(const MtuTrial&)> tried;
};

// Bisects for the largest payload that makes the round trip byte for byte on `fd` (connected,
// fragments forbidden, of `family`). A send the kernel refuses as too long means the local
// interface set the limit; silence (twice) or the path's "message too long" means the path did;
// a reply cut or changed means the responder did. Any other error says nothing about the size:
// the size is tried again after a pause of `wait`, and when errors persist the search ends
// unfinished. Every probe sent is counted in `tally`; each size tried is reported through `events`.
MtuFinding searchMtu(int fd, int family, std::chrono::nanoseconds wait, std::uint32_t stream, PingTally& tally,
                     const MtuEvents& events);

}  // namespace ramblet
