// SPDX-License-Identifier: MIT
#pragma once
// Probes and tallies as the client's unit tests build them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pingtally.hpp"
#include "probe.hpp"

namespace ramblet {

inline constexpr std::uint32_t testStream = 9;

inline std::vector<unsigned char> stamped(std::size_t size, const ProbeHeader& header) {
    std::vector<unsigned char> payload(size);
    stampProbe(payload, header);
    return payload;
}

// Probe `sequence` of the test stream, stamped as sent at `sent`.
inline std::vector<unsigned char> probeBytes(std::size_t size, std::uint64_t sequence, std::int64_t sent) {
    return stamped(size, {testStream, sequence, sent});
}

inline std::int64_t sentAt(std::uint64_t sequence) { return static_cast<std::int64_t>(sequence) * 1'000'000; }

// `count` probes of 64 bytes sent 1 ms apart, at the same times on both clocks.
inline PingTally sentTally(std::size_t count) {
    PingTally tally;
    for (std::size_t i = 0; i < count; ++i) recordSent(tally, 64, sentAt(i), sentAt(i));
    return tally;
}

// The same, every wait run out: those not answered are lost.
inline PingTally settledTally(std::size_t count) {
    PingTally tally = sentTally(count);
    expireWaits(tally, sentAt(count) + 1, 0);
    return tally;
}

}  // namespace ramblet
