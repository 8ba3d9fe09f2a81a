// SPDX-License-Identifier: MIT
#pragma once
#include <expected>

#include "fd.hpp"
#include "netaddr.hpp"

namespace ramblet {

// The receive buffer a probe socket asks for: several thousand replies, about a tenth of a second
// of a run at full speed while the client is held up.
inline constexpr int probeReceiveBufferBytes = 4 << 20;

// A non-blocking UDP socket connected to `to`, so that the network's errors about it (a closed
// port) come back on its error queue, with kernel receive stamps and its count of dropped
// datagrams on, and a receive buffer of probeReceiveBufferBytes where the system allows. With
// `forbidFragments` every datagram leaves whole or not at all, whatever the path's known MTU.
// Errors are errno values.
std::expected<UniqueFd, int> openProbeSocket(const Endpoint& to, bool forbidFragments);

}  // namespace ramblet
