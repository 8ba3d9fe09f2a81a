// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "icmpwords.hpp"
#include "netaddr.hpp"
#include "pingtally.hpp"

namespace ramblet {

// A reply as the exchange counted it: its size, and what it was counted as (nothing for a
// datagram that is no probe of this run).
struct ReplyEvent {
    std::size_t bytes = 0;
    std::optional<CountedReply> counted;
};

// An error reported about a probe: the probe, when the datagram it quotes names one; what was
// said, by whom. Counted once, whether it came on the error queue or explained a refused send.
struct ErrorEvent {
    std::optional<std::uint64_t> sequence;
    ErrorReport report;
    std::optional<Endpoint> offender;  // the host that sent the ICMP message (a router, the peer, this host)
};

// What the exchange tells, as it happens, of one target's probes: to the front end, which
// prints it, or to a search, which waits for the verdict on its probe. Any may be left empty.
struct ProbeEvents {
    // A probe left (sendError 0), or the system refused it with sendError. A refusal that an
    // error about that probe explains (a local firewall's rejection) is told by `error` alone.
    std::function<void(std::uint64_t sequence, int sendError)> sent;
    std::function<void(const ReplyEvent&)> reply;
    // An error the network reported, or a firewall on this host, with the probe it concerns when
    // that is known.
    std::function<void(const ErrorEvent&)> error;
    // A probe's wait ran out with no answer; told once per probe, as the loop sees it happen or
    // at the stop (an answer stamped within the wait may still be read later).
    std::function<void(std::uint64_t sequence)> unanswered;
    // The running figures were asked for (SIGQUIT): the tally as it stands, between waits.
    std::function<void(const PingTally&)> figuresAsked;
};

}  // namespace ramblet
