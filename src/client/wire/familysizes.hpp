// SPDX-License-Identifier: MIT
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "udpsizes.hpp"

namespace ramblet {

// The largest UDP payload `family` (AF_INET or AF_INET6) carries.
constexpr std::int64_t maxPayloadOf(int family) { return family == AF_INET ? maxPayloadIPv4 : maxPayloadIPv6; }

// The IP and UDP headers in front of a payload of `family`.
constexpr std::int64_t headerBytesOf(int family) {
    return (family == AF_INET ? ipv4HeaderSize : ipv6HeaderSize) + udpHeaderSize;
}

}  // namespace ramblet
