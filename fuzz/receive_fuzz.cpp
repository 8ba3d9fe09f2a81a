// SPDX-License-Identifier: MIT
// The receive path from raw kernel output to planned sends: whatever control bytes arrive (any
// length, cut short or not, either socket family) decoding reads only inside them; a coalesced
// buffer is cut into segments that cover it exactly; every reply lands in exactly one send run,
// in order, within the kernel's limits; and a send's control data decodes to what was encoded.
#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "controlmessages.hpp"
#include "fuzzinput.hpp"
#include "msgcontrol.hpp"
#include "netaddr.hpp"
#include "replyplan.hpp"
#include "segments.hpp"

namespace {

using fuzz::Input;
using fuzz::require;
using namespace ramblet;

void checkSegments(std::size_t size, std::size_t segmentSize) {
    std::size_t covered = 0, count = 0;
    forEachSegment(size, segmentSize, [&](std::size_t offset, std::size_t length) {
        require(offset == covered);  // in order, no gap, no overlap
        if (segmentSize != 0 && size > segmentSize) {
            require(length > 0 && length <= segmentSize);
            require(length == segmentSize || offset + length == size);  // only the last is shorter
        }
        covered += length;
        ++count;
    });
    require(covered == size);
    require(count >= 1);
}

struct SentControl {
    ReplySource source;
    std::uint16_t segmentSize = 0;
};

SentControl readSendControl(SendControlBuffer& control, std::size_t length) {
    msghdr message{};
    message.msg_control = control.bytes;
    message.msg_controllen = length;
    SentControl sent;
    forEachControlMessage(message, [&](const ControlMessage& c) {
        if (c.level == IPPROTO_IP && c.type == IP_PKTINFO) {
            const auto info = valueOf<in_pktinfo>(c);
            require(info.has_value());
            sent.source = ReplySource{AF_INET, info->ipi_spec_dst, {}};
        } else if (c.level == IPPROTO_IPV6 && c.type == IPV6_PKTINFO) {
            const auto info = valueOf<in6_pktinfo>(c);
            require(info.has_value());
            sent.source = ReplySource{AF_INET6, {}, info->ipi6_addr};
        } else if (c.level == IPPROTO_UDP && c.type == UDP_SEGMENT) {
            const auto size = valueOf<std::uint16_t>(c);
            require(size.has_value());
            sent.segmentSize = *size;
        } else {
            require(false);  // nothing else is ever written
        }
    });
    return sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    const auto flags = in.take<std::uint8_t>();
    const int socketFamily = flags & 1 ? AF_INET6 : AF_INET;

    // Control bytes in a buffer of exactly the length the message claims, so any read past it
    // is caught.
    const std::size_t controlLength = std::min<std::size_t>(in.take<std::uint16_t>() % 512, in.size);
    const auto control = std::make_unique<std::byte[]>(controlLength + 1);
    std::memcpy(control.get(), in.data, controlLength);
    in.data += controlLength;
    in.size -= controlLength;
    msghdr message{};
    message.msg_control = controlLength ? control.get() : nullptr;
    message.msg_controllen = controlLength;
    message.msg_flags = flags & 2 ? MSG_CTRUNC : 0;
    const ReceivedControl received = decodeReceiveControl(message, socketFamily);
    require(received.source.family == AF_UNSPEC || received.source.family == AF_INET ||
            received.source.family == AF_INET6);
    if (flags & 2) require(received.source.family == AF_UNSPEC);
    if (socketFamily == AF_INET6) require(received.source.family != AF_INET);

    checkSegments(in.take<std::uint16_t>(), received.segmentSize ? received.segmentSize : in.take<std::uint16_t>());

    // A batch: up to 200 replies from three peers and three sources, sizes up to the largest
    // datagram, some cut from one buffer back to back.
    const Endpoint peers[] = {ipv4Endpoint({htonl(0x7f000001)}, 5000), ipv4Endpoint({htonl(0x7f000001)}, 5001),
                              ipv6Endpoint(in6addr_loopback, 5000)};
    const ReplySource sources[] = {ReplySource{}, received.source, ReplySource{AF_INET, {htonl(0x7f000002)}, {}}};
    static std::vector<std::byte> payload(200 * 65535);
    std::vector<Reply> replies;
    std::size_t offset = 0;
    while (in.size >= 3 && replies.size() < 200) {
        const auto shape = in.take<std::uint8_t>();
        std::size_t length = in.take<std::uint16_t>();
        if (shape & 0x80) length %= 1500;
        if (shape & 0x40) offset += 1;  // a gap: not adjacent to the previous one
        replies.push_back({&peers[shape % 3], &sources[(shape >> 2) % 3], payload.data() + offset, length});
        offset += length;
    }
    const bool segmentation = flags & 4;
    ReplyPlan plan;
    planReplies(replies, segmentation, plan);

    std::size_t next = 0, nextIov = 0;
    for (const SendRun& run : plan.runs) {
        require(run.firstReply == next);  // every reply in exactly one run, in order
        require(run.datagrams >= 1 && run.datagrams <= maxSegmentsPerSend);
        if (!segmentation) require(run.datagrams == 1);
        if (run.datagrams > 1) require(run.bytes <= maxSendPayload);
        require(run.segmentSize == replies[run.firstReply].size);
        std::size_t bytes = 0;
        for (unsigned i = 0; i < run.datagrams; ++i) {
            const Reply& reply = replies[run.firstReply + i];
            require(reply.peer == replies[run.firstReply].peer || std::memcmp(&reply.peer->storage, &replies[run.firstReply].peer->storage, sizeof(sockaddr_storage)) == 0);
            require(*reply.source == *replies[run.firstReply].source);
            if (i + 1 < run.datagrams) require(reply.size == run.segmentSize && reply.size > 0);
            else require(reply.size <= run.segmentSize);
            bytes += reply.size;
        }
        require(bytes == run.bytes);
        // The run's iov entries hold exactly its replies' bytes, in order.
        require(run.firstIov == nextIov && run.iovCount >= 1);
        std::size_t iovBytes = 0;
        for (std::size_t i = 0; i < run.iovCount; ++i) iovBytes += plan.iov[run.firstIov + i].iov_len;
        require(iovBytes == run.bytes);
        require(plan.iov[run.firstIov].iov_base == replies[run.firstReply].data);
        nextIov += run.iovCount;
        next += run.datagrams;

        // What goes out with the run says what was planned.
        SendControlBuffer sendControl;
        const std::uint16_t segmentSize = run.datagrams > 1 ? static_cast<std::uint16_t>(run.segmentSize) : 0;
        const std::size_t used = encodeSendControl(sendControl, *replies[run.firstReply].source, segmentSize);
        require(used <= sizeof sendControl.bytes);
        const SentControl sent = readSendControl(sendControl, used);
        require(sent.source == *replies[run.firstReply].source);
        require(sent.segmentSize == segmentSize);
    }
    require(next == replies.size());
    require(nextIov == plan.iov.size());
    return 0;
}
