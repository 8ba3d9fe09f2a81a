// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "harness.hpp"
#include "replyplan.hpp"
#include "replysender.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

// A send the kernel refuses costs only its own replies, which keep its error; the others go
// out. A reply to the broadcast address is refused (the socket has no permission to broadcast),
// whether it goes as a segmented run or datagram by datagram.
TEST(ReplySender, EachReplyKeepsTheOutcomeOfItsOwnSend) {
    for (const bool segmentation : {true, false}) {
        SCOPED_TRACE(segmentation ? "segmented runs" : "a send per reply");
        const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd);
        const test::UdpClient receiver(AF_INET);
        const std::uint16_t port = portOf(receiver.local());
        const Endpoint open = test::loopback4(port), broadcast = test::loopback4(port, "127.255.255.255");
        const ReplySource systemChoice;
        std::string payload(500, 'r');
        std::vector<Reply> replies;
        for (const Endpoint* peer : {&open, &open, &broadcast, &broadcast, &open})
            replies.push_back({peer, &systemChoice, reinterpret_cast<std::byte*>(payload.data()) + replies.size() * 100, 100});
        ReplyPlan plan;
        planReplies(replies, segmentation, plan);
        SendScratch scratch;

        const SendTally tally = sendPlanned(fd.get(), replies, plan, scratch);
        EXPECT_EQ(tally.sent, 3);
        EXPECT_EQ(tally.failed, 2);
        std::vector<int> errors;
        for (const Reply& reply : replies) errors.push_back(reply.sendError);
        EXPECT_EQ(errors, (std::vector<int>{0, 0, EACCES, EACCES, 0}));
        int received = 0;
        while (receiver.receive(100ms)) ++received;
        EXPECT_EQ(received, 3);
    }
}

}  // namespace
}  // namespace ramblet
