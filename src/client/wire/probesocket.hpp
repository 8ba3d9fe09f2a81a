// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fd.hpp"
#include "failure.hpp"
#include "netaddr.hpp"
#include "runplan.hpp"

namespace ramblet {

// The receive buffer a probe socket asks for: several thousand replies, about a tenth of a second
// of a run at full speed while the client is held up.
inline constexpr int probeReceiveBufferBytes = 4 << 20;

// Where probes leave from and how they are marked; every field left empty is the kernel's choice.
struct ProbeSocketSetup {
    // Every datagram leaves whole or not at all, whatever the path's known MTU.
    bool forbidFragments = false;
    std::string sourceAddress;  // numeric, of the target's family, an IPv6 one perhaps with a zone
    std::string interfaceName;  // the interface probes leave by
    std::optional<std::uint16_t> sourcePort;
    std::optional<int> ttl;  // hop limit over IPv6
    std::optional<int> tos;  // traffic class over IPv6
    // An IPv6 socket that takes no IPv4 traffic, so that an IPv4 socket can have the same port.
    bool ipv6Only = false;
};

// The setup a run's plan asks for: its source address or interface, port, TTL and mark.
ProbeSocketSetup probeSocketSetup(const SocketOptions& options);

// A non-blocking UDP socket connected to `to`, so that the network's errors about it (a closed
// port) come back on its error queue, with kernel receive stamps, its count of dropped datagrams
// and each reply's DSCP/ECN byte (traffic class) on, and a receive buffer of
// probeReceiveBufferBytes where the system allows; bound and marked as `setup` says.
std::expected<UniqueFd, Failure> openProbeSocket(const Endpoint& to, const ProbeSocketSetup& setup);

// A socket as above for one family, but connected to no one: it sends to any target and hears
// from all. Bound as `setup` says, or else to a port the kernel picks, so that its port is known
// from the start.
std::expected<UniqueFd, Failure> openFlowSocket(int family, const ProbeSocketSetup& setup);

// The port a socket is bound to.
std::optional<std::uint16_t> boundPort(int fd);

// The same with no setup beyond `forbidFragments`; errors are errno values.
std::expected<UniqueFd, int> openProbeSocket(const Endpoint& to, bool forbidFragments);

}  // namespace ramblet
