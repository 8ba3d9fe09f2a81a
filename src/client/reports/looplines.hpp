// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "pingtally.hpp"

namespace ramblet {

// What a flood prints instead of lines: a mark per probe sent, one that takes it back per
// answer, and one per error (a refused send or an error reported about a probe). What is left
// on the line is what went unanswered.
inline constexpr std::string_view floodSentMark = ".";
inline constexpr std::string_view floodAnswerMark = "\b";
inline constexpr std::string_view floodErrorMark = "E";

// "[1765741284.123456] ": the wall clock, seconds and microseconds, that starts a line under -D.
std::string stampText(std::int64_t realNanos);

// "no answer yet for seq=3", when a probe's wait runs out under -O.
std::string unansweredLine(std::uint64_t sequence);

// The figures of a run still going, on one line, as SIGQUIT asks for them:
// "5/6 packets, 0% loss, min/avg/max = 0.030/0.045/0.060 ms" (received/transmitted). Only probes
// whose wait ran out unanswered are lost; those still within it count for neither side. The
// round trips are left out until there is one.
std::string runningLine(const PingTally& tally);

}  // namespace ramblet
