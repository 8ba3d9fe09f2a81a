// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "pingtally.hpp"

namespace ramblet {

// A reply as the measuring loop saw it: its size, and what it was counted as (nothing for a
// datagram that is no probe of this run).
struct ReplyEvent {
    std::size_t bytes = 0;
    std::optional<CountedReply> counted;
};

// How the measuring loop tells its front end what happens, as it happens. Any may be left empty.
struct ProbeEvents {
    std::function<void(std::uint64_t sequence, int sendError)> sent;  // sendError 0: the probe left
    std::function<void(const ReplyEvent&)> reply;
    // An error the network reported, with the probe it concerns when that is known.
    std::function<void(std::optional<std::uint64_t> sequence, int error)> error;
    std::function<void(const PingTally&, std::int64_t elapsedNanos)> done;
};

}  // namespace ramblet
