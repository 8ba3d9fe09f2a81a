// SPDX-License-Identifier: MIT
#include "batchserver.hpp"

#include <algorithm>
#include <cerrno>

#include "loopguard.hpp"
#include "segments.hpp"
#include "stats.hpp"
#include "udpsizes.hpp"

namespace ramblet {

std::unique_ptr<Batch> makeBatch(unsigned slots) {
    auto batch = std::make_unique<Batch>();
    // The fixed arrays hold batchSlots entries. So 0 becomes 1, and anything above batchSlots
    // becomes batchSlots.
    batch->slots = std::clamp(slots, 1u, batchSlots);
    // The bytes are left uninitialised. Slot i owns maxDatagramSize bytes starting at i *
    // maxDatagramSize.
    batch->payload = std::make_unique_for_overwrite<std::byte[]>(batch->slots * maxDatagramSize);
    batch->control = std::make_unique<ReceiveControlBuffer[]>(batch->slots);
    // Room for every datagram of a full batch of coalesced buffers, so the hot path never
    // allocates.
    const std::size_t mostReplies = batch->slots * maxSegmentsPerSend;
    batch->replies.reserve(mostReplies);
    batch->plan.runs.reserve(mostReplies);
    batch->plan.iov.reserve(mostReplies);
    batch->scratch.messages.reserve(mostReplies);
    batch->scratch.control.reserve(mostReplies);
    for (unsigned i = 0; i < batch->slots; ++i) {
        // Each slot's buffer, name and control pointers are set once here. serveBatch only
        // restores the lengths and flags that recvmmsg overwrites.
        batch->receivedIov[i] = {batch->payload.get() + i * maxDatagramSize, maxDatagramSize};
        msghdr& m = batch->received[i].msg_hdr;
        m.msg_name = batch->peers[i].raw();
        m.msg_iov = &batch->receivedIov[i];
        m.msg_iovlen = 1;
        m.msg_control = batch->control[i].bytes;
    }
    return batch;
}

std::expected<void, int> serveBatch(const EchoSocket& socket, Batch& batch, const ServeHooks& hooks) {
    // recvmmsg shrinks msg_namelen and msg_controllen to what it filled and sets msg_flags. Each
    // call must therefore restore the full capacities first.
    for (unsigned i = 0; i < batch.slots; ++i) {
        msghdr& m = batch.received[i].msg_hdr;
        m.msg_namelen = sizeof batch.peers[i].storage;
        m.msg_controllen = receiveControlSize;
        m.msg_flags = 0;
    }
    // MSG_WAITFORONE blocks for the first datagram only. It then takes whatever else is already
    // queued, up to slots, without waiting.
    const int count = ::recvmmsg(socket.fd, batch.received.data(), batch.slots, MSG_WAITFORONE, nullptr);
    // Any failure, EINTR included, returns before anything is counted or answered.
    if (count < 0) return std::unexpected(errno);

    std::int64_t packets = 0, bytes = 0, refused = 0;
    std::optional<std::uint32_t> hostDrops;
    batch.replies.clear();
    for (unsigned slot = 0; slot < static_cast<unsigned>(count); ++slot) {
        const msghdr& m = batch.received[slot].msg_hdr;
        const std::size_t size = batch.received[slot].msg_len;
        // The address length the kernel reported is kept, so formatting and the reply's sendmsg
        // use the peer's real size.
        batch.peers[slot].length = m.msg_namelen;
        const Endpoint& peer = batch.peers[slot];
        const ReceivedControl received = decodeReceiveControl(m, socket.local.family());
        // When several slots report a drop count, the last one in the batch wins.
        if (received.hostDrops) hostDrops = received.hostDrops;
        // Replies hold pointers into peers and sources. These slots must not change until
        // sendPlanned and the answered hooks are done.
        batch.sources[slot] = received.source;
        // Null means the peer is served. A reason suppresses replies, but the datagrams are still
        // counted and passed to the hooks.
        const char* refusal = refusalReason(peer, socket.port);
        std::int64_t datagrams = 0;
        auto* data = static_cast<std::byte*>(batch.receivedIov[slot].iov_base);
        // With receive offload, one buffer can hold several datagrams. Each segment's offset and
        // length make one datagram and, unless refused, one reply that echoes that byte range.
        forEachSegment(size, received.segmentSize, [&](std::size_t offset, std::size_t length) {
            ++datagrams;
            if (hooks.received) hooks.received(peer, length, refusal);
            if (!refusal) batch.replies.push_back({&peer, &batch.sources[slot], data + offset, length});
        });
        packets += datagrams;
        // Bytes count the whole buffer, while packets count its segments.
        bytes += static_cast<std::int64_t>(size);
        if (refusal) refused += datagrams;
    }
    countReceived(packets, bytes);
    if (hostDrops) noteHostDrops(*hostDrops);

    // This fills batch.plan with the runs and iovecs that sendPlanned reads, grouped under the
    // socket's segmentation setting.
    planReplies(batch.replies, socket.segmentation, batch.plan);
    const SendTally tally = sendPlanned(socket.fd, batch.replies, batch.plan, batch.scratch);
    countOutcome(tally.sent, refused, tally.failed);
    if (hooks.answered)
        for (const Reply& reply : batch.replies) hooks.answered(socket, *reply.peer, reply.sendError);
    return {};
}

}  // namespace ramblet
