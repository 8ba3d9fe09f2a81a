// SPDX-License-Identifier: MIT
#pragma once
#include <time.h>

#include <cstdint>

namespace ramblet {

inline std::int64_t nanosOf(const timespec& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

// One reading of `clock` (CLOCK_REALTIME, CLOCK_MONOTONIC), in nanoseconds.
inline std::int64_t clockNanos(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return nanosOf(now);
}

}  // namespace ramblet
