// SPDX-License-Identifier: MIT
#pragma once
#include <algorithm>
#include <cstddef>

namespace ramblet {

// A buffer the kernel coalesced from several datagrams holds them at `segmentSize` bytes each,
// the last maybe shorter; a segment size of 0 (or one not below the size) means one datagram.
// Calls `each(offset, length)` for every datagram, in order; an empty buffer is one empty datagram.
template <class Each>
void forEachSegment(std::size_t size, std::size_t segmentSize, Each&& each) {
    if (segmentSize == 0 || size <= segmentSize) {
        each(std::size_t{0}, size);
        return;
    }
    for (std::size_t offset = 0; offset < size; offset += segmentSize) each(offset, std::min(segmentSize, size - offset));
}

}  // namespace ramblet
