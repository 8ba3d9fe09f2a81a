// SPDX-License-Identifier: MIT
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "netaddr.hpp"

namespace ramblet {

// A failed socket operation: "write udp [::]:9596->192.0.2.1:4000: sendto: operation not permitted".
struct OpError {
    std::string_view op;  // "listen", "read" or "write"
    std::optional<Endpoint> source;
    std::optional<Endpoint> addr;
    std::string_view syscall;
    int code = 0;
};

std::string describe(const OpError& error);

}  // namespace ramblet
