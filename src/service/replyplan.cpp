// SPDX-License-Identifier: MIT
#include "replyplan.hpp"

#include <cstring>

namespace ramblet {

namespace {

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
    // Lengths must match before memcmp, which then compares only the first `length` bytes of the
    // storage.
    return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

// A run is closed once a shorter (or empty) datagram has ended it: the kernel cuts every
// segment but the last to the full size.
bool closed(const SendRun& run, std::size_t lastSize) { return lastSize == 0 || lastSize < run.segmentSize; }

// `lastSize` is the size of the reply just before `next`, the one that may have closed the run.
// `first` supplies the run's peer and source.
bool joins(const SendRun& run, std::size_t lastSize, const Reply& first, const Reply& next) {
    return !closed(run, lastSize) && next.size > 0 && next.size <= run.segmentSize &&
           run.datagrams < maxSegmentsPerSend && run.bytes + next.size <= maxSendPayload &&
           sameEndpoint(*first.peer, *next.peer) && *first.source == *next.source;
}

}  // namespace

void planReplies(std::span<const Reply> replies, bool segmentation, ReplyPlan& plan) {
    plan.runs.clear();
    plan.iov.clear();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const Reply& reply = replies[i];
        if (segmentation && !plan.runs.empty()) {
            SendRun& run = plan.runs.back();
            // Example with replies of 1000, 1000, 400 and 1000 bytes to one peer: the first three
            // form one run of segment 1000, 3 datagrams and 2400 bytes. The 400 closes it, so the
            // fourth starts a new run.
            if (joins(run, replies[i - 1].size, replies[run.firstReply], reply)) {
                iovec& last = plan.iov.back();
                // When a reply's bytes start exactly where the last iovec ends, as with replies
                // laid out back to back in one buffer, that entry grows instead of a new one being
                // added.
                if (static_cast<std::byte*>(last.iov_base) + last.iov_len == reply.data) {
                    last.iov_len += reply.size;
                } else {
                    plan.iov.push_back({reply.data, reply.size});
                    ++run.iovCount;
                }
                ++run.datagrams;
                run.bytes += reply.size;
                continue;
            }
        }
        plan.iov.push_back({reply.data, reply.size});
        // A new run in SendRun field order: this reply's index, its size as the segment size, one
        // datagram, its bytes, the index of its fresh iovec, and one iovec. An empty reply is a
        // run closed at once.
        plan.runs.push_back({i, reply.size, 1, reply.size, plan.iov.size() - 1, 1});
    }
}

}  // namespace ramblet
