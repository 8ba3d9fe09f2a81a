// SPDX-License-Identifier: MIT
#include "replysender.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

namespace ramblet {

namespace {

// Errors with which the kernel turns down a segmented send that plain datagrams would pass:
// no offload on the path, or a segment too large for its MTU.
bool segmentationRefused(int code) {
    return code == EINVAL || code == EIO || code == EMSGSIZE || code == ENOPROTOOPT || code == EOPNOTSUPP;
}

void address(msghdr& m, const Reply& reply, SendControlBuffer& control, std::uint16_t segmentSize) {
    m.msg_name = const_cast<sockaddr*>(reply.peer->raw());
    m.msg_namelen = reply.peer->length;
    m.msg_controllen = encodeSendControl(control, *reply.source, segmentSize);
    m.msg_control = m.msg_controllen ? control.bytes : nullptr;
}

// Sends every message in as few calls as the kernel takes; one that fails is skipped, and
// `failed` hears of it with its error.
template <class Sent, class Failed>
void sendEach(int fd, std::span<mmsghdr> messages, Sent&& sent, Failed&& failed) {
    for (std::size_t next = 0; next < messages.size();) {
        const int count = ::sendmmsg(fd, &messages[next], static_cast<unsigned>(messages.size() - next), 0);
        if (count > 0) {
            for (int i = 0; i < count; ++i) sent(next + static_cast<std::size_t>(i));
            next += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        failed(next++, errno);
    }
}

// The datagrams of a run that the path would not take as one send, each a message of its own,
// still in one call.
SendTally sendSeparately(int fd, std::span<Reply> replies) {
    std::array<mmsghdr, maxSegmentsPerSend> messages{};
    std::array<iovec, maxSegmentsPerSend> payloads{};
    std::array<SendControlBuffer, maxSegmentsPerSend> control;
    const std::size_t count = std::min(replies.size(), messages.size());  // a run holds no more
    for (std::size_t i = 0; i < count; ++i) {
        payloads[i] = {replies[i].data, replies[i].size};
        msghdr& m = messages[i].msg_hdr;
        address(m, replies[i], control[i], 0);
        m.msg_iov = &payloads[i];
        m.msg_iovlen = 1;
    }
    SendTally tally;
    sendEach(
        fd, std::span(messages.data(), count), [&](std::size_t) { ++tally.sent; },
        [&](std::size_t i, int error) {
            ++tally.failed;
            replies[i].sendError = error;
        });
    return tally;
}

}  // namespace

SendTally sendPlanned(int fd, std::span<Reply> replies, const ReplyPlan& plan, SendScratch& scratch) {
    const std::size_t count = plan.runs.size();
    if (scratch.messages.size() < count) {
        scratch.messages.resize(count);
        scratch.control.resize(count);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const SendRun& run = plan.runs[i];
        msghdr& m = scratch.messages[i].msg_hdr;
        m = {};
        const auto segmentSize = static_cast<std::uint16_t>(run.datagrams > 1 ? run.segmentSize : 0);
        address(m, replies[run.firstReply], scratch.control[i], segmentSize);
        m.msg_iov = const_cast<iovec*>(&plan.iov[run.firstIov]);
        m.msg_iovlen = run.iovCount;
    }

    SendTally tally;
    sendEach(
        fd, std::span(scratch.messages.data(), count), [&](std::size_t i) { tally.sent += plan.runs[i].datagrams; },
        [&](std::size_t i, int error) {
            const SendRun& failed = plan.runs[i];
            if (failed.datagrams > 1 && segmentationRefused(error)) {
                const SendTally separately = sendSeparately(fd, replies.subspan(failed.firstReply, failed.datagrams));
                tally.sent += separately.sent;
                tally.failed += separately.failed;
            } else {
                tally.failed += failed.datagrams;
                for (Reply& reply : replies.subspan(failed.firstReply, failed.datagrams)) reply.sendError = error;
            }
        });
    return tally;
}

}  // namespace ramblet
