// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cumulativecounts.hpp"

namespace ramblet {

// The prober that runs until stopped (--serve with targets) in the Prometheus text exposition
// format, version 0.0.4: its counters since the process started, one family after the other,
// each with its HELP and TYPE and all its samples together, one per target and flow. Counters end
// in _total and every name starts with ramblet_ping_. Round trips go into a histogram in seconds
// with the fixed bounds of roundTripBounds, so that targets can be added up. Also the pieces
// every view in this format writes alike: label values and sample values.

// Who was probed, as each series' labels name it.
struct FlowLabels {
    std::string target;   // as listed, port included when given
    std::string address;  // the address probed, numeric
    std::uint16_t port = 0;
    std::optional<std::uint16_t> sourcePort;  // the flow's source port, when --source-port fixes it
    std::string flow = {};                    // the flow's number, "0" to N-1, with flows; empty otherwise
};

// One target and flow: its labels and its counters since the process started.
struct CounterSeries {
    FlowLabels labels;
    CumulativeCounts counts;
};

// What the prober serves at a scrape: its series as they stood, the addresses it probes, and how
// often the targets were re-read.
struct ProberFigures {
    std::vector<CounterSeries> series;
    std::size_t targets = 0;
    std::uint64_t reloadsDone = 0;
    std::uint64_t reloadsFailed = 0;
};

// The prober's counters in the text format: every ramblet_ping_..._total family, each with every
// series, the round trips as a histogram, and the prober's own figures. Formats `figures` only.
std::string proberCountersText(const ProberFigures& figures);

// A label value as the format writes it between its double quotes: backslash, double quote and
// newline escaped, and a byte that is no part of valid UTF-8 made U+FFFD, which the format requires.
std::string escapeLabelValue(std::string_view value);

// A sample's value: the shortest text that reads back as the same double, and the format's own
// words for the infinities and NaN.
std::string sampleValueText(double value);

}  // namespace ramblet
