// SPDX-License-Identifier: MIT
#pragma once
#include <string_view>

namespace ramblet {

// Writes all of `text` to `fd`, going on after short writes and interruptions; false when the
// descriptor fails (a closed pipe, a full disk), with the rest unwritten.
bool writeAll(int fd, std::string_view text);

}  // namespace ramblet
