// SPDX-License-Identifier: MIT
#pragma once

namespace ramblet {

// ramblet-ping's exit statuses, as ping's: a run that got answers, one that got none (or a
// search that did not finish), and every other error (usage, output that cannot be written).
// A second Ctrl-C ends the process with 130 (interrupt.hpp).
inline constexpr int exitAnswered = 0;
inline constexpr int exitUnanswered = 1;
inline constexpr int exitError = 2;

}  // namespace ramblet
