// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runplan.hpp"

namespace ramblet {

// What fping's habits print at the end of a run of a list: the names of the targets that
// answered or did not (-a, -u), and each probe's round trip per target (-C).

// How the lists name each target: as typed ("host:9596"), and with its address after it when
// several targets were typed alike (every address of a name, -m): "host:9596 (192.0.2.1:9596)".
std::vector<std::string> listedNames(const std::vector<RunTarget>& targets);

// Each name whose target answered (with `alive`) or did not (with `unreach`), one a line, in order.
std::string reachLines(const std::vector<std::string>& names, const std::vector<bool>& answered, bool alive,
                       bool unreach);

// A probe that got no answer in -C's list of round trips.
inline constexpr std::int64_t noRoundTrip = -1;

// fping's -C lines: "host:9596   : 0.102 0.120 - 0.110", each probe's round trip in
// milliseconds in the order sent, "-" for none, the names padded to the longest.
std::string vcountLines(const std::vector<std::string>& names, const std::vector<std::vector<std::int64_t>>& roundTrips);

}  // namespace ramblet
