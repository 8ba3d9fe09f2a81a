// SPDX-License-Identifier: MIT
#pragma once
// What the echo loop tells the service manager, when one listens: that it still turns (the
// watchdog), and one line of live traffic figures.
#include <cstdint>
#include <optional>

#include "stats.hpp"

namespace ramblet {

struct Heartbeat {
    bool active = false;             // a service manager listens
    std::int64_t wakeEvery = 0;      // the longest the loop may wait for a datagram; 0: no limit
    std::int64_t watchdogEvery = 0;  // nanoseconds between WATCHDOG=1; 0 for no watchdog
    std::int64_t nextWatchdog = 0;   // on the monotonic clock, in nanoseconds
    std::int64_t nextStatus = 0;
    std::int64_t nextReady = 0;
    std::optional<TrafficCounts> sentStatus;  // the latest that got through
};

// Reads once what the service manager wants. When it listens, the loop must wake at least every
// quarter watchdog period (and every second), so that an idle loop still reports: `wakeEvery`.
Heartbeat startHeartbeat();

void beatNow(Heartbeat& heartbeat);

// Called by the loop after each receive; without a service manager one test of a flag. One
// clock read per call otherwise, and a message only when one is due.
inline void beat(Heartbeat& heartbeat) {
    if (heartbeat.active) beatNow(heartbeat);
}

}  // namespace ramblet
