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
#include "servehooks.hpp"
#include "udpsocket.hpp"

namespace ramblet {

// The most datagram buffers one receive fills.
inline constexpr unsigned batchSlots = 32;

// Buffers and message headers for a batch, set aside once.
struct Batch {
    unsigned slots = batchSlots;  // how many buffers a receive may fill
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

// A batch of `slots` buffers (1 to batchSlots): a batch of one serves one datagram at a time.
std::unique_ptr<Batch> makeBatch(unsigned slots);

// Receives what is queued (waiting for the first datagram), counts it and answers it in as
// few sends as the kernel allows, telling `hooks` of each datagram and of each reply's fate.
// A failed receive is its errno.
std::expected<void, int> serveBatch(const EchoSocket& socket, Batch& batch, const ServeHooks& hooks);

}  // namespace ramblet
