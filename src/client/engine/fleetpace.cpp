// SPDX-License-Identifier: MIT
#include "fleetpace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ramblet {

namespace {

__extension__ using Wide = __int128;  // products of a count and nanoseconds

// Clamps a 128-bit time to the int64 range, so a due time past the end of the clock saturates
// instead of wrapping.
std::int64_t clampedToInt64(Wide value) {
    return static_cast<std::int64_t>(std::clamp<Wide>(value, std::numeric_limits<std::int64_t>::min(),
                                                      std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::int64_t fleetInterval(std::int64_t interval, std::size_t targets, double rate) {
    // A rate that is not positive, or NaN (which fails the comparison), means no cap.
    if (!(rate > 0) || targets == 0) return interval;
    // Spacing per target that keeps all targets together at `rate`: 1,000 targets at 500/s give
    // 2e9 ns.
    const double atRate = std::ceil(static_cast<double>(targets) * 1e9 / rate);
    if (atRate >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
    return std::max(interval, static_cast<std::int64_t>(atRate));
}

std::int64_t sendDue(std::int64_t start, std::uint64_t send, std::size_t targets, std::int64_t interval) {
    if (targets == 0) return start;
    const std::uint64_t round = send / targets;
    const std::uint64_t place = send % targets;
    // In 128 bits, multiply before dividing so nothing overflows or truncates early: 4 targets,
    // interval 1e9, send 6 is round 1, place 2, offset 0.5e9 + 1e9 = 1.5e9.
    const Wide offset = static_cast<Wide>(place) * interval / static_cast<Wide>(targets) + static_cast<Wide>(round) * interval;
    return clampedToInt64(static_cast<Wide>(start) + offset);
}

std::uint64_t socketsWithinWait(std::size_t targets, std::int64_t interval, std::int64_t wait) {
    if (targets == 0) return 0;
    if (interval <= 0) return std::numeric_limits<std::uint64_t>::max();
    const Wide product = static_cast<Wide>(targets) * std::max<std::int64_t>(wait, 0);
    // Ceiling division, with a negative wait taken as zero: 3 targets, wait 1e9, interval 2e9 give
    // 3e9 / 2e9 rounded up, 2.
    const Wide sockets = (product + interval - 1) / interval;
    return sockets > static_cast<Wide>(std::numeric_limits<std::uint64_t>::max()) ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : static_cast<std::uint64_t>(sockets);
}

}  // namespace ramblet
