// SPDX-License-Identifier: MIT
#pragma once
#include <sys/time.h>
#include <time.h>

#include <cstdint>

namespace ramblet {

inline constexpr std::int64_t nanosPerSecond = 1'000'000'000;

inline std::int64_t nanosOf(const timespec& time) { return std::int64_t{time.tv_sec} * nanosPerSecond + time.tv_nsec; }

// Nanoseconds (not negative) as the system's time structures.
inline timespec timespecOf(std::int64_t nanos) {
    return {static_cast<time_t>(nanos / nanosPerSecond), static_cast<long>(nanos % nanosPerSecond)};
}
inline timeval timevalOf(std::int64_t nanos) {
    return {static_cast<time_t>(nanos / nanosPerSecond), static_cast<suseconds_t>(nanos % nanosPerSecond / 1000)};
}

// One reading of `clock` (CLOCK_REALTIME, CLOCK_MONOTONIC), in nanoseconds.
inline std::int64_t clockNanos(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return nanosOf(now);
}

}  // namespace ramblet
