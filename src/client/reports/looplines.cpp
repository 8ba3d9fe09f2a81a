// SPDX-License-Identifier: MIT
#include "looplines.hpp"

#include <cinttypes>
#include <cstdio>

#include "pingreport.hpp"

namespace ramblet {

std::string stampText(std::int64_t realNanos) {
    // Floor division, so that a time before 1970 still reads as seconds and a positive fraction.
    std::int64_t seconds = realNanos / 1'000'000'000;
    std::int64_t micros = (realNanos % 1'000'000'000) / 1000;
    if (micros < 0) micros += 1'000'000, --seconds;
    char text[48];
    std::snprintf(text, sizeof text, "[%" PRId64 ".%06" PRId64 "] ", seconds, micros);
    return text;
}

std::string unansweredLine(std::uint64_t sequence) { return "no answer yet for seq=" + std::to_string(sequence); }

std::string runningLine(const PingTally& tally) {
    // Settled probes only, as the summary's loss.
    std::string line = std::to_string(tally.received) + "/" + std::to_string(tally.transmitted) + " packets, " +
                       percentText(tally.lost(), settledProbes(tally)) + " loss";
    const RoundTripStats& trips = tally.roundTrips;
    if (trips.samples)
        line += ", min/avg/max = " + millisText(static_cast<double>(trips.min)) + "/" + millisText(trips.mean) + "/" +
                millisText(static_cast<double>(trips.max)) + " ms";
    return line + "\n";
}

}  // namespace ramblet
