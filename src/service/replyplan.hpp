// SPDX-License-Identifier: MIT
#pragma once
// Turns a batch of replies into as few sends as the kernel allows: consecutive replies to one
// peer, from one address and of one size leave as one send that the kernel cuts apart again.
#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <vector>

#include "msgcontrol.hpp"
#include "netaddr.hpp"
#include "udpsizes.hpp"

namespace ramblet {

// One reply waiting to go out, and how its send fared.
struct Reply {
    const Endpoint* peer;
    const ReplySource* source;
    std::byte* data;
    std::size_t size;
    int sendError = 0;  // the errno of its failed send; 0 until then
};

// Replies that leave in one send: to one peer, from one address, all of `segmentSize` bytes
// but the last, which may be shorter.
struct SendRun {
    std::size_t firstReply;
    std::size_t segmentSize;
    unsigned datagrams;
    std::size_t bytes;
    std::size_t firstIov;
    std::size_t iovCount;
};

struct ReplyPlan {
    std::vector<SendRun> runs;
    std::vector<iovec> iov;  // the runs' payload; adjacent pieces of one buffer share an entry
};

// What Linux takes in one segmented send: at least 64 segments, and one IPv4 datagram's worth of
// payload (IPv6 would allow a little more; one limit for both keeps every run valid).
inline constexpr unsigned maxSegmentsPerSend = 64;
inline constexpr std::size_t maxSendPayload = maxPayloadIPv4;

// Replaces `plan` with the runs for `replies`, in order. Without `segmentation` every reply is
// a run of its own.
void planReplies(std::span<const Reply> replies, bool segmentation, ReplyPlan& plan);

}  // namespace ramblet
