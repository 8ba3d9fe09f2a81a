// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace ramblet {

// "2026/12/14 05:57:31 ": the local date and time that starts every log line.
std::string logTimestamp(std::time_t when);

// RFC 3339 to whole seconds in the local zone: "2026-12-14T11:27:31+05:30", or "...Z" at a
// zero offset. Nothing at all is the zero time, "0001-01-01T00:00:00Z".
std::string rfc3339(std::int64_t unixSeconds);
inline constexpr const char* zeroTimeText = "0001-01-01T00:00:00Z";

}  // namespace ramblet
