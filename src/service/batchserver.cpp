// SPDX-License-Identifier: MIT
#include "batchserver.hpp"

#include <cerrno>

#include "loopguard.hpp"
#include "segments.hpp"
#include "stats.hpp"
#include "udpsizes.hpp"

namespace ramblet {

std::unique_ptr<Batch> makeBatch() {
    auto batch = std::make_unique<Batch>();
    batch->payload = std::make_unique_for_overwrite<std::byte[]>(batchSlots * maxDatagramSize);
    batch->control = std::make_unique<ReceiveControlBuffer[]>(batchSlots);
    // Room for every datagram of a full batch of coalesced buffers, so the hot path never
    // allocates.
    batch->replies.reserve(batchSlots * maxSegmentsPerSend);
    batch->plan.runs.reserve(batchSlots * maxSegmentsPerSend);
    batch->plan.iov.reserve(batchSlots * maxSegmentsPerSend);
    batch->scratch.messages.reserve(batchSlots * maxSegmentsPerSend);
    batch->scratch.control.reserve(batchSlots * maxSegmentsPerSend);
    for (unsigned i = 0; i < batchSlots; ++i) {
        batch->receivedIov[i] = {batch->payload.get() + i * maxDatagramSize, maxDatagramSize};
        msghdr& m = batch->received[i].msg_hdr;
        m.msg_name = batch->peers[i].raw();
        m.msg_iov = &batch->receivedIov[i];
        m.msg_iovlen = 1;
        m.msg_control = batch->control[i].bytes;
    }
    return batch;
}

std::expected<void, int> serveBatch(const EchoSocket& socket, Batch& batch) {
    for (unsigned i = 0; i < batchSlots; ++i) {
        msghdr& m = batch.received[i].msg_hdr;
        m.msg_namelen = sizeof batch.peers[i].storage;
        m.msg_controllen = receiveControlSize;
        m.msg_flags = 0;
    }
    const int count = ::recvmmsg(socket.fd, batch.received.data(), batchSlots, MSG_WAITFORONE, nullptr);
    if (count < 0) return std::unexpected(errno);

    std::int64_t packets = 0, bytes = 0, refused = 0;
    std::optional<std::uint32_t> hostDrops;
    batch.replies.clear();
    for (unsigned slot = 0; slot < static_cast<unsigned>(count); ++slot) {
        const msghdr& m = batch.received[slot].msg_hdr;
        const std::size_t size = batch.received[slot].msg_len;
        batch.peers[slot].length = m.msg_namelen;
        const ReceivedControl received = decodeReceiveControl(m, socket.local.family());
        if (received.hostDrops) hostDrops = received.hostDrops;
        batch.sources[slot] = received.source;
        const bool refuse = refusalReason(batch.peers[slot], socket.port) != nullptr;
        std::int64_t datagrams = 0;
        auto* data = static_cast<std::byte*>(batch.receivedIov[slot].iov_base);
        forEachSegment(size, received.segmentSize, [&](std::size_t offset, std::size_t length) {
            ++datagrams;
            if (!refuse) batch.replies.push_back({&batch.peers[slot], &batch.sources[slot], data + offset, length});
        });
        packets += datagrams;
        bytes += static_cast<std::int64_t>(size);
        if (refuse) refused += datagrams;
    }
    countReceived(packets, bytes);
    if (hostDrops) noteHostDrops(*hostDrops);

    planReplies(batch.replies, socket.segmentation, batch.plan);
    const SendTally tally = sendPlanned(socket.fd, batch.replies, batch.plan, batch.scratch);
    countOutcome(tally.sent, refused, tally.failed);
    return {};
}

}  // namespace ramblet
