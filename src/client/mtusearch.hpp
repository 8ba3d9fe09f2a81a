// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "pingargs.hpp"
#include "pingreport.hpp"
#include "pingtally.hpp"

namespace ramblet {

// Bisects for the largest payload that makes the round trip on `fd` (connected, fragments
// forbidden). A send the kernel refuses as too long means the local interface set the limit;
// silence (twice) or the path's "message too long" means the path did. Every probe sent is
// counted in `tally`; with `chatty` each size tried gets a line on stdout.
MtuFinding searchMtu(int fd, int family, const PingSettings& settings, std::uint32_t stream, PingTally& tally,
                     bool chatty);

// "largest payload: 1372 bytes (1400-byte IPv4 packets), limited by the local interface (MTU 1400)"
std::string mtuFindingText(const MtuFinding& found, int family, std::optional<int> interfaceMtu);

}  // namespace ramblet
