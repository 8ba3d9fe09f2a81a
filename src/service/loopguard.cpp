// SPDX-License-Identifier: MIT
#include "loopguard.hpp"

namespace ramblet {

const char* refusalReason(const Endpoint& peer, std::uint16_t ownPort) {
    const std::uint16_t sourcePort = portOf(peer);
    if (sourcePort == 0) return "source port 0 cannot be answered";
    // The checks go by port first and address last, and the first match gives the reason: a
    // multicast peer sending from port 53 is refused for its port.
    if (sourcePort < 1024) return "source ports below 1024 belong to services that may answer back";
    if (sourcePort == ownPort) return "source port is this service's own port";
    if (isMulticast(peer)) return "source address is a multicast address";
    return nullptr;
}

}  // namespace ramblet
