// SPDX-License-Identifier: MIT
#include "waitinput.hpp"

#include <poll.h>

#include <algorithm>

#include "clock.hpp"
#include "interrupt.hpp"

namespace ramblet {

bool waitForInput(int fd, std::int64_t timeoutNanos) {
    if (interrupted()) return false;
    // A negative timeout becomes zero, which checks once without waiting.
    const timespec timeout = timespecOf(std::max<std::int64_t>(timeoutNanos, 0));
    pollfd p{fd, POLLIN, 0};
    // Any event on fd counts, including an error or hangup. A timeout or a failed call, such as
    // one a signal cuts short, gives false.
    return ::ppoll(&p, 1, &timeout, waitingMask()) > 0;
}

}  // namespace ramblet
