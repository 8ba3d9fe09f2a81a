// SPDX-License-Identifier: MIT
#include "waitinput.hpp"

#include <poll.h>

#include <algorithm>

#include "clock.hpp"
#include "interrupt.hpp"

namespace ramblet {

bool waitForInput(int fd, std::int64_t timeoutNanos) {
    if (interrupted()) return false;
    const timespec timeout = timespecOf(std::max<std::int64_t>(timeoutNanos, 0));
    // POLLERR, which an entry in the error queue raises, is reported whatever is asked for.
    pollfd watched[2] = {{fd, POLLIN, 0}, {interruptWakeFd(), POLLIN, 0}};
    if (::ppoll(watched, 2, &timeout, nullptr) <= 0) return false;
    return watched[0].revents != 0;
}

void pauseUnlessInterrupted(std::int64_t nanos) {
    if (interrupted()) return;
    const timespec timeout = timespecOf(std::max<std::int64_t>(nanos, 0));
    pollfd wake{interruptWakeFd(), POLLIN, 0};
    ::ppoll(&wake, 1, &timeout, nullptr);
}

}  // namespace ramblet
