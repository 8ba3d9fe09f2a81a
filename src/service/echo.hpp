// SPDX-License-Identifier: MIT
#pragma once

namespace ramblet {

// Answers datagrams on `conn` for the rest of the process's life: one at a time with their log
// lines in debug mode, in batches otherwise. A receive failure is logged and the loop goes on.
[[noreturn]] void handleUDP(int conn);

}  // namespace ramblet
