// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ramblet {

// The range the kernel takes ephemeral ports from, both ends included.
struct PortRange {
    std::uint16_t low = 0;
    std::uint16_t high = 0;
};

// The two numbers of /proc/sys/net/ipv4/ip_local_port_range ("32768\t60999\n"); nothing for
// anything else, or a range that is empty or starts at port 0.
std::optional<PortRange> parsePortRange(std::string_view text);

// The range this host uses, or Linux's default when it cannot be read.
PortRange ephemeralPortRange();

// The ports of a range in a shuffled order, each once: a port is used again only after every
// other one has been.
struct PortWalk {
    std::vector<std::uint16_t> order;
    std::size_t next = 0;
};

PortWalk shuffledPortWalk(PortRange range, std::uint64_t seed);

// The next port of the walk; after the last, the walk starts over.
std::uint16_t nextPort(PortWalk& walk);

}  // namespace ramblet
