// SPDX-License-Identifier: MIT
#pragma once
#include <atomic>
#include <cstdint>
#include <limits>

namespace ramblet {

// Traffic since start, never reset. Written only by the echo loop, read by the reporter.
struct stats {
    static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::min();

    std::atomic<std::int64_t> packetsReceived{0};
    std::atomic<std::int64_t> bytesReceived{0};
    // Wall-clock time of the latest receive in nanoseconds since the epoch, one atomic unit;
    // `never` until the first datagram.
    std::atomic<std::int64_t> lastReceived{never};

    // What became of them: answered, not answered by the loop guard, failed sends; and what the
    // host dropped before the service could read it (its receive queue was full).
    std::atomic<std::int64_t> packetsAnswered{0};
    std::atomic<std::int64_t> packetsRefused{0};
    std::atomic<std::int64_t> sendFailures{0};
    std::atomic<std::int64_t> droppedByHost{0};
};

extern stats statsData;

// One reading of the counters, as the service manager's status line shows them.
struct TrafficCounts {
    std::int64_t received = 0;  // datagrams
    std::int64_t bytesReceived = 0;
    std::int64_t answered = 0;
    std::int64_t notAnswered = 0;  // refused by the loop guard
    std::int64_t sendFailures = 0;
    std::int64_t droppedByHost = 0;  // lost to a full receive queue (the kernel's count)

    bool operator==(const TrafficCounts&) const = default;
};

TrafficCounts readCounts();

// One call per receive: the datagrams and bytes it brought, stamped with the wall clock.
void countReceived(std::int64_t packets, std::int64_t bytes);
void countOutcome(std::int64_t answered, std::int64_t refused, std::int64_t failed);
// The kernel's running count of datagrams it dropped for this socket.
void noteHostDrops(std::uint32_t total);

}  // namespace ramblet
