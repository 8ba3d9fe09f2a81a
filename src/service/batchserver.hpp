// SPDX-License-Identifier: MIT
#pragma once
#include <sys/socket.h>

#include <array>
#include <expected>
#include <memory>
#include <vector>

#include "msgcontrol.hpp"
#include "replyplan.hpp"
#include "replysender.hpp"
#include "udpsocket.hpp"

namespace ramblet {

inline constexpr unsigned batchSlots = 32;

// Buffers and message headers for a batch, set aside once.
struct Batch {
    std::unique_ptr<std::byte[]> payload;
    std::array<mmsghdr, batchSlots> received{};
    std::array<iovec, batchSlots> receivedIov{};
    std::array<Endpoint, batchSlots> peers{};
    std::array<ReplySource, batchSlots> sources{};
    std::unique_ptr<ReceiveControlBuffer[]> control;

    std::vector<Reply> replies;
    ReplyPlan plan;
    SendScratch scratch;
};

std::unique_ptr<Batch> makeBatch();

// Receives what is queued (waiting for the first datagram), counts it and answers it in as
// few sends as the kernel allows. Writes no log line; a failed receive is its errno.
std::expected<void, int> serveBatch(const EchoSocket& socket, Batch& batch);

}  // namespace ramblet
