// SPDX-License-Identifier: MIT
#include "controlmessages.hpp"

namespace ramblet {

bool appendControlMessage(std::span<std::byte> buffer, std::size_t& used, int level, int type, const void* data,
                          std::size_t size) {
    // Fails, writing nothing, when `used` already lies past the buffer or the rest is under
    // CMSG_SPACE(size); on 64-bit Linux an int value needs CMSG_SPACE(4) = 24 bytes: a 16-byte
    // header and 4 bytes padded to 8.
    if (used > buffer.size() || buffer.size() - used < CMSG_SPACE(size)) return false;
    cmsghdr header{};
    header.cmsg_level = level;
    header.cmsg_type = type;
    header.cmsg_len = CMSG_LEN(size);
    std::memcpy(buffer.data() + used, &header, sizeof header);
    std::memcpy(buffer.data() + used + CMSG_LEN(0), data, size);
    // Advancing by the padded space starts the next message aligned.
    used += CMSG_SPACE(size);
    return true;
}

}  // namespace ramblet
