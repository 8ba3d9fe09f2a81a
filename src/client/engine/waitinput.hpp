// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

namespace ramblet {

// Waits until `fd` is readable, for at most `timeoutNanos`; false on timeout or Ctrl-C.
bool waitForInput(int fd, std::int64_t timeoutNanos);

// Sleeps for `nanos`, or until Ctrl-C.
void pauseUnlessInterrupted(std::int64_t nanos);

}  // namespace ramblet
