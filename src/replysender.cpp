// SPDX-License-Identifier: MIT
#include "replysender.hpp"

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
    // encodeSendControl returns the number of bytes it wrote. With none, msg_control stays null,
    // so the kernel gets no ancillary data.
    m.msg_controllen = encodeSendControl(control, *reply.source, segmentSize);
    m.msg_control = m.msg_controllen ? control.bytes : nullptr;
}

// This is the fallback for a segmented run the kernel refused. Each reply goes out as its own
// datagram, so one bad reply fails alone.
SendTally sendOneByOne(int fd, std::span<const Reply> replies) {
    SendTally tally;
    for (const Reply& reply : replies) {
        if (sendOne(fd, reply))
            ++tally.sent;
        else
            ++tally.failed;
    }
    return tally;
}

}  // namespace

std::expected<void, int> sendOne(int fd, const Reply& reply) {
    SendControlBuffer control;
    iovec payload{reply.data, reply.size};
    msghdr m{};
    // A segment size of 0 means one plain datagram with no segmentation request.
    address(m, reply, control, 0);
    m.msg_iov = &payload;
    m.msg_iovlen = 1;
    if (::sendmsg(fd, &m, 0) < 0) return std::unexpected(errno);
    return {};
}

SendTally sendPlanned(int fd, std::span<const Reply> replies, const ReplyPlan& plan, SendScratch& scratch) {
    const std::size_t count = plan.runs.size();
    // The scratch vectors only grow. After makeBatch reserves them, later batches reuse them
    // without allocating.
    if (scratch.messages.size() < count) {
        scratch.messages.resize(count);
        scratch.control.resize(count);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const SendRun& run = plan.runs[i];
        msghdr& m = scratch.messages[i].msg_hdr;
        m = {};
        // A single-datagram run is sent plain. Only a run of several datagrams asks the kernel to
        // split its iovecs at segmentSize.
        const auto segmentSize = static_cast<std::uint16_t>(run.datagrams > 1 ? run.segmentSize : 0);
        address(m, replies[run.firstReply], scratch.control[i], segmentSize);
        // This points into plan.iov, so the plan must stay unchanged until the sendmmsg calls
        // below return.
        m.msg_iov = const_cast<iovec*>(&plan.iov[run.firstIov]);
        m.msg_iovlen = run.iovCount;
    }

    SendTally tally;
    for (std::size_t next = 0; next < count;) {
        // sendmmsg returns how many headers it sent before the first failure. The loop resumes at
        // the first header not sent.
        const int sent = ::sendmmsg(fd, &scratch.messages[next], static_cast<unsigned>(count - next), 0);
        if (sent > 0) {
            // Tallies count datagrams, not headers. For example, runs of 3 and 1 datagrams with
            // sent == 2 add 4.
            for (int i = 0; i < sent; ++i) tally.sent += plan.runs[next + static_cast<std::size_t>(i)].datagrams;
            next += static_cast<std::size_t>(sent);
            continue;
        }
        // EINTR retries the same header. A return of 0, or any other error, charges the run at
        // next and moves past it.
        if (sent < 0 && errno == EINTR) continue;
        const SendRun& failed = plan.runs[next++];
        // Only a segmentation refusal of a multi-datagram run is retried, one reply at a time,
        // over the run's contiguous replies. Anything else counts every datagram of the run as
        // failed.
        if (failed.datagrams > 1 && segmentationRefused(errno)) {
            const SendTally single = sendOneByOne(fd, replies.subspan(failed.firstReply, failed.datagrams));
            tally.sent += single.sent;
            tally.failed += single.failed;
        } else {
            tally.failed += failed.datagrams;
        }
    }
    return tally;
}

}  // namespace ramblet
