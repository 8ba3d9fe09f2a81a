// SPDX-License-Identifier: MIT
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <vector>

#include "msgcontrol.hpp"
#include "replyplan.hpp"

namespace ramblet {

// Datagrams that went out, and those whose send failed.
struct SendTally {
    std::int64_t sent = 0;
    std::int64_t failed = 0;
};

// Message headers and control space for the sends of a batch, kept from one batch to the next.
struct SendScratch {
    std::vector<mmsghdr> messages;
    std::vector<SendControlBuffer> control;
};

// Sends the planned runs with as few system calls as the kernel allows. A failed send costs
// only its own run, whose replies keep its error (`sendError`); a segmented run that the path
// refuses goes out as separate datagrams, each keeping its own outcome.
SendTally sendPlanned(int fd, std::span<Reply> replies, const ReplyPlan& plan, SendScratch& scratch);

}  // namespace ramblet
