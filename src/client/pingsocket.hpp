// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fd.hpp"
#include "netaddr.hpp"
#include "pingargs.hpp"
#include "pingtally.hpp"

namespace ramblet {

// The addresses of the target, in the resolver's order; AF_UNSPEC for either family.
std::expected<std::vector<Endpoint>, std::string> resolveTarget(const PingTarget& target, int family);

// A UDP socket connected to `to`, so that the network's errors about it (a closed port) come
// back on it, with kernel receive stamps on. With `forbidFragments` every datagram leaves whole
// or not at all, whatever the path's known MTU. Errors are errno values.
std::expected<UniqueFd, int> openProbeSocket(const Endpoint& to, bool forbidFragments);


struct Reception {
    std::size_t length = 0;
    std::optional<std::int64_t> stampReal;  // when the kernel received it, on CLOCK_REALTIME
};

// One datagram if one is queued; EAGAIN when none is, or the error the network reported.
std::expected<Reception, int> receiveOne(int fd, std::span<unsigned char> buffer);

// Sends one datagram whole; the errno otherwise.
std::expected<void, int> sendOne(int fd, std::span<const unsigned char> payload);

struct ProbeSent {
    SentProbe probe;
    int error = 0;  // errno when the send failed
};

// Stamps `payload` as probe `sequence` of `stream` and sends it. The clocks are read after the
// fill is written, just before the send, so a large payload does not lengthen the round trip.
ProbeSent sendProbe(int fd, std::span<unsigned char> payload, std::uint32_t stream, std::uint64_t sequence);

// Waits until `fd` is readable, for at most `timeoutNanos`; false on timeout or Ctrl-C.
bool waitForInput(int fd, std::int64_t timeoutNanos);

// The MTU of the route the connected socket uses, as the kernel knows it.
std::optional<int> routeMtu(int fd, int family);

}  // namespace ramblet
