// SPDX-License-Identifier: MIT
#pragma once
// The control messages that travel with a datagram: where it was sent to and how the kernel
// coalesced it on the way in; where its reply leaves from and how to cut it on the way out.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ramblet {

// The local address a reply leaves from; AF_UNSPEC leaves the choice to the system.
struct ReplySource {
    int family = AF_UNSPEC;
    in_addr v4{};
    in6_addr v6{};
};
bool operator==(const ReplySource& a, const ReplySource& b);

struct ReceivedControl {
    ReplySource source;
    // Each datagram's size in a buffer the kernel coalesced from several; 0 for a single one.
    std::size_t segmentSize = 0;
    // The kernel's running count of datagrams it dropped for this socket, when it says.
    std::optional<std::uint32_t> hostDrops;
};

inline constexpr std::size_t receiveControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) +
                                                  CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint32_t));
inline constexpr std::size_t sendControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t));
struct alignas(cmsghdr) ReceiveControlBuffer {
    std::byte bytes[receiveControlSize];
};
struct alignas(cmsghdr) SendControlBuffer {
    std::byte bytes[sendControlSize];
};

// Reads what the kernel attached to a received datagram on a socket of `socketFamily`.
ReceivedControl decodeReceiveControl(const msghdr& message, int socketFamily);

// Writes the reply's source address and, for several datagrams sent as one, their size;
// returns the length used, 0 when there is nothing to say.
std::size_t encodeSendControl(SendControlBuffer& control, const ReplySource& source, std::uint16_t segmentSize = 0);

}  // namespace ramblet
