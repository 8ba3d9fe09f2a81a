// SPDX-License-Identifier: MIT
#pragma once
// Addresses written as text, for tables of cases.
#include <arpa/inet.h>

#include <cstdint>

#include "harness.hpp"

namespace ramblet::test {

inline Endpoint v4(const char* address, std::uint16_t port) { return loopback4(port, address); }
inline Endpoint v6(const char* address, std::uint16_t port) { return loopback6(port, address); }

inline in_addr ip4(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address;
}
inline in6_addr ip6(const char* text) {
    in6_addr address{};
    ::inet_pton(AF_INET6, text, &address);
    return address;
}

}  // namespace ramblet::test
