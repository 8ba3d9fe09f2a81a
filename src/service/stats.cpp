// SPDX-License-Identifier: MIT
#include "stats.hpp"

#include "clock.hpp"

namespace ramblet {

stats statsData;

namespace {

// Only the echo loop writes, so a relaxed add suffices. Most batches refuse nothing and fail
// nothing: skipping an add of zero saves a locked instruction that would change nothing.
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

TrafficCounts readCounts() {
    const auto load = [](const std::atomic<std::int64_t>& counter) { return counter.load(std::memory_order_relaxed); };
    return {load(statsData.packetsReceived), load(statsData.bytesReceived), load(statsData.packetsAnswered),
            load(statsData.packetsRefused),  load(statsData.sendFailures),  load(statsData.droppedByHost)};
}

void noteHostDrops(std::uint32_t total) { statsData.droppedByHost.store(total, std::memory_order_relaxed); }

}  // namespace ramblet
