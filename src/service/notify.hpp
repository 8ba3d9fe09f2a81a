// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ramblet {

// Messages to the service manager over its notification socket (systemd's notify protocol:
// "KEY=value" lines in one datagram to the AF_UNIX socket named by NOTIFY_SOCKET). The
// environment is read once, on the first call; without NOTIFY_SOCKET every call does nothing and
// succeeds. A failure is the system's error text ("sendto: connection refused").
std::expected<void, std::string> notifyReady();
std::expected<void, std::string> notifyStatus(std::string_view statusLine);
std::expected<void, std::string> notifyWatchdog();

// Whether there is a service manager to notify: the loop can skip its bookkeeping otherwise.
bool notifying();

// How often the service manager wants WATCHDOG=1 (WATCHDOG_USEC), if it watches at all.
std::optional<std::chrono::microseconds> watchdogInterval();

}  // namespace ramblet
