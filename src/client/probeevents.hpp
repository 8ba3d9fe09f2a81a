// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "pingtally.hpp"

namespace ramblet {

// A reply as the exchange counted it: its size, and what it was counted as (nothing for a
// datagram that is no probe of this run).
struct ReplyEvent {
    std::size_t bytes = 0;
    std::optional<CountedReply> counted;
};

// What the exchange tells, as it happens, of one target's probes: to the front end, which
// prints it, or to a search, which waits for the verdict on its probe. Any may be left empty.
struct ProbeEvents {
    std::function<void(std::uint64_t sequence, int sendError)> sent;  // sendError 0: the probe left
    std::function<void(const ReplyEvent&)> reply;
    // An error the network reported, with the probe it concerns when that is known.
    std::function<void(std::optional<std::uint64_t> sequence, int error)> error;
};

}  // namespace ramblet
