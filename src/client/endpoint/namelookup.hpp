// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "lookupfailure.hpp"
#include "netaddr.hpp"
#include "probeloop.hpp"

namespace ramblet {

// A probe's name lookup, held to the probe's time: c-ares asks the servers of /etc/resolv.conf
// (after /etc/hosts) on sockets this thread watches itself, beside the requester's connection, so
// that a lookup that stalls is given up at its deadline, or as soon as its requester leaves,
// rather than when the system's resolver would give up.

struct NameLookup {
    // Every address of the name at the port, in c-ares's order (RFC 6724's preference); a
    // numeric address is itself, without a lookup.
    std::expected<std::vector<Endpoint>, LookupFailure> addresses;
    std::chrono::nanoseconds took{0};
    bool abandoned = false;  // `stop` asked for it before the answer came (addresses: timedOut)
};

// Where a lookup asks. Empty: the servers /etc/resolv.conf names; else servers as c-ares reads
// them, "ADDRESS[:PORT],...", IPv6 addresses in brackets.
struct LookupServers {
    std::string servers;
};

// Looks `host` up for `port` until the answer, CLOCK_MONOTONIC's `deadline` (then timedOut), or
// `stop`: its descriptor turning readable or closed and its check saying so (abandoned).
NameLookup lookUpName(const std::string& host, std::uint16_t port, std::int64_t deadline, const RunStop& stop,
                      const LookupServers& where = {});

}  // namespace ramblet
