// SPDX-License-Identifier: MIT
#pragma once
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ramblet {

// One message to the service manager over its notification socket (systemd's notify protocol:
// "KEY=value" lines in one datagram to the AF_UNIX socket named by NOTIFY_SOCKET). The
// environment is read once, on the first call; without NOTIFY_SOCKET every call does nothing and
// succeeds. A send never waits: a failure (a manager that does not read fills its queue) is the
// system's error text ("sendto: resource temporarily unavailable"), and the caller tries again.
std::expected<void, std::string> notifyManager(std::string_view message);

// Whether there is a service manager to notify: the loop can skip its bookkeeping otherwise.
bool notifying();

// How often the service manager wants WATCHDOG=1 (WATCHDOG_USEC), if it watches at all.
std::optional<std::chrono::microseconds> watchdogInterval();

// A day: a longer period only means more messages than needed, never a missed one (the manager
// enforces its own), and keeps every sum with a clock reading in range.
inline constexpr std::chrono::microseconds maxWatchdogPeriod = std::chrono::hours(24);

// The watchdog period from WATCHDOG_USEC and WATCHDOG_PID (either may be unset): none for 0 or a
// value that is not a decimal number, none when WATCHDOG_PID names another process than `self`.
std::optional<std::chrono::microseconds> watchdogPeriod(const char* usec, const char* pid, pid_t self);

}  // namespace ramblet
