// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <string>

namespace ramblet {

// The traffic figures the service manager shows as the service's status.
struct statusCounts {
    std::int64_t received = 0;       // datagrams
    std::int64_t bytesReceived = 0;
    std::int64_t answered = 0;
    std::int64_t notAnswered = 0;    // refused by the loop guard
    std::int64_t sendFailures = 0;
    std::int64_t droppedByHost = 0;  // lost to a full receive queue (the kernel's count)

    bool operator==(const statusCounts&) const = default;
};

// One short line of fixed form:
// "received 12 (3456 B), answered 11, not answered 1, send failures 0, dropped by host 0".
std::string statusLine(const statusCounts& counts);

}  // namespace ramblet
