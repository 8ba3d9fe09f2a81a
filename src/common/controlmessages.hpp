// SPDX-License-Identifier: MIT
#pragma once
// Reading and writing the control messages that travel with a datagram, with every length checked:
// a message that claims more room than the buffer holds ends the walk, and one too short for
// the value asked of it yields nothing.
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>

namespace ramblet {

struct ControlMessage {
    int level = 0;
    int type = 0;
    std::span<const std::byte> data;
};

// Calls `each(const ControlMessage&)` for every whole control message of a received `message`,
// whose buffer is aligned for cmsghdr (as the kernel and every caller here lay it out).
template <class Each>
[[gnu::always_inline]] inline void forEachControlMessage(const msghdr& message, Each&& each) {
    if (!message.msg_control) return;
    const auto* base = static_cast<const std::byte*>(message.msg_control);
    const std::size_t length = message.msg_controllen;
    for (std::size_t offset = 0; length - offset >= sizeof(cmsghdr);) {
        const auto* header = reinterpret_cast<const cmsghdr*>(base + offset);
        const std::size_t claimed = header->cmsg_len;
        if (claimed < CMSG_LEN(0) || claimed > length - offset) return;
        each(ControlMessage{header->cmsg_level, header->cmsg_type, {base + offset + CMSG_LEN(0), claimed - CMSG_LEN(0)}});
        const std::size_t next = CMSG_ALIGN(claimed);
        if (next >= length - offset) return;
        offset += next;
    }
}

// The value a control message carries, if it holds a whole one.
template <class T>
std::optional<T> valueOf(const ControlMessage& message) {
    if (message.data.size() < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, message.data.data(), sizeof value);
    return value;
}

// The kernel had more to attach than the buffer held: what arrived is incomplete.
inline bool controlTruncated(const msghdr& message) { return (message.msg_flags & MSG_CTRUNC) != 0; }

// Appends one control message to `buffer` at `used` (aligned for cmsghdr) and advances `used`;
// false, with nothing written, when it does not fit.
[[gnu::always_inline]] inline bool appendControlMessage(std::span<std::byte> buffer, std::size_t& used, int level, int type,
                                                        const void* data, std::size_t size) {
    if (used > buffer.size() || buffer.size() - used < CMSG_SPACE(size)) return false;
    auto* header = reinterpret_cast<cmsghdr*>(buffer.data() + used);
    header->cmsg_level = level;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(size);
    std::memcpy(buffer.data() + used + CMSG_LEN(0), data, size);
    used += CMSG_SPACE(size);
    return true;
}

}  // namespace ramblet
