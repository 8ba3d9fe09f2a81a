// SPDX-License-Identifier: MIT
#include "sockopt.hpp"

#include <sys/socket.h>

namespace ramblet {

bool setIntOption(int fd, int level, int name, int value) {
    // True only when the kernel accepted the value.
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

std::optional<int> intOption(int fd, int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    // Nothing on failure, so a caller can tell a failed read from a value of 0.
    if (::getsockopt(fd, level, name, &value, &length) != 0) return std::nullopt;
    return value;
}

void enlargeBuffers(int fd, int receiveBytes, int sendBytes) {
    // Both results are ignored, and the send buffer is still requested when the receive one is
    // refused.
    setIntOption(fd, SOL_SOCKET, SO_RCVBUF, receiveBytes);
    setIntOption(fd, SOL_SOCKET, SO_SNDBUF, sendBytes);
}

}  // namespace ramblet
