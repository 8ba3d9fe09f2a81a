// SPDX-License-Identifier: MIT
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pingtarget.hpp"

namespace ramblet {

// The targets of a list as --file reads it: one HOST[:PORT] per line, as on the command line.
// Blanks around a target, blank lines and everything from a '#' to the end of its line are
// skipped (no host name or address holds a '#'). The reason, naming the line, when a line holds
// anything else.
std::expected<std::vector<PingTarget>, std::string> parseTargetLines(std::string_view text);

}  // namespace ramblet
