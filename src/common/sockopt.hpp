// SPDX-License-Identifier: MIT
#pragma once
#include <optional>

namespace ramblet {

// Room for a burst: the kernel's defaults hold only a few hundred small datagrams. It caps what
// is asked at net.core.rmem_max and wmem_max.
inline constexpr int burstBufferBytes = 8 << 20;

bool setIntOption(int fd, int level, int name, int value);
std::optional<int> intOption(int fd, int level, int name);

// Asks for larger receive and send buffers; a refusal leaves the defaults, which still work.
void enlargeBuffers(int fd, int receiveBytes, int sendBytes);

}  // namespace ramblet
