// SPDX-License-Identifier: MIT
#include "stats.hpp"

#include "clock.hpp"

namespace ramblet {

stats statsData;

namespace {

// Only the echo loop writes, so a relaxed add suffices; skipping zero adds keeps idle counters
// out of the cache line's way.
void add(std::atomic<std::int64_t>& counter, std::int64_t amount) {
    if (amount) counter.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace

void countReceived(std::int64_t packets, std::int64_t bytes) {
    statsData.packetsReceived.fetch_add(packets, std::memory_order_relaxed);
    statsData.bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
    statsData.lastReceived.store(clockNanos(CLOCK_REALTIME), std::memory_order_relaxed);
}

void countOutcome(std::int64_t answered, std::int64_t refused, std::int64_t failed) {
    add(statsData.packetsAnswered, answered);
    add(statsData.packetsRefused, refused);
    add(statsData.sendFailures, failed);
}

void noteHostDrops(std::uint32_t total) { statsData.droppedByHost.store(total, std::memory_order_relaxed); }

}  // namespace ramblet
