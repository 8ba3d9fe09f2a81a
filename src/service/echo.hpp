// SPDX-License-Identifier: MIT
#pragma once

namespace ramblet {

// Answers datagrams on `conn` for the rest of the process's life, in batches; in debug mode one
// at a time, with their log lines. Tells the service manager, when one listens, that the service
// is ready and still turns. A receive failure is logged and the loop goes on.
[[noreturn]] void handleUDP(int conn);

}  // namespace ramblet
