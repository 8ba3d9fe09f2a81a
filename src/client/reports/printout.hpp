// SPDX-License-Identifier: MIT
#pragma once
#include <string>

namespace ramblet {

// Writes a run's output to standard output. Output that cannot be written ends the run at once:
// a closed pipe by SIGPIPE, as it ends ping, anything else (a full disk, a closed descriptor)
// with one line on stderr and status 2. A run whose figures nobody can read is no measurement.
void printResult(const std::string& text);

// "ramblet-ping: " and the text, as one line on stderr.
void printError(const std::string& text);

}  // namespace ramblet
