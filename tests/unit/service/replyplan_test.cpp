// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "addresses.hpp"
#include "replyplan.hpp"

namespace ramblet {
namespace {

using test::ip6;
using test::v4;
using test::v6;

// The planner sees datagrams by their peer, their reply source and their size; it says how many
// datagrams and bytes each send carries.
struct Datagram {
    int peer;    // index into the peers below
    int source;  // index into the sources below
    // Bytes in this datagram's payload.
    std::size_t size;
};
// What one send carries, printed as datagrams/bytes in failure messages.
struct RunShape {
    unsigned datagrams;
    std::size_t bytes;
    bool operator==(const RunShape&) const = default;
};
std::ostream& operator<<(std::ostream& out, const RunShape& run) { return out << run.datagrams << "/" << run.bytes; }

// Builds replies pointing into one shared payload and plans them. For each run it checks that the
// iov lengths add up to its byte count and that its segment size is the size of its first reply,
// then returns the run shapes.
std::vector<RunShape> plan(const std::vector<Datagram>& datagrams, bool segmentation = true) {
    // Peers 0 and 1 differ only by port, peer 3 is IPv4-mapped, and peer 2 is native IPv6.
    static const Endpoint peers[] = {v6("::ffff:192.0.2.1", 4000), v6("::ffff:192.0.2.1", 4001),
                                     v6("2001:db8::1", 4000), v6("::ffff:32.1.13.184", 4000)};
    // Source 0 leaves the choice to the system, while source 1 names an address.
    static const ReplySource sources[] = {{}, {AF_INET6, {}, ip6("::ffff:127.0.0.2")}};
    // Static, so the 16 MiB buffer is made once and reused across calls; it is large enough for
    // the largest case, two 65507-byte datagrams.
    static std::vector<std::byte> payload(1 << 24);
    std::vector<Reply> replies;
    std::size_t offset = 0;
    for (const Datagram& d : datagrams) {
        replies.push_back({&peers[d.peer], &sources[d.source], payload.data() + offset, d.size});
        // The one-byte gap keeps pieces from merging into a shared iov entry, so each run's iov
        // lengths are its datagrams.
        offset += d.size + 1;  // not adjacent: each datagram a buffer of its own
    }
    ReplyPlan result;
    planReplies(replies, segmentation, result);
    std::vector<RunShape> shapes;
    for (const SendRun& run : result.runs) {
        shapes.push_back({run.datagrams, run.bytes});
        std::size_t iovBytes = 0;
        for (std::size_t i = run.firstIov; i < run.firstIov + run.iovCount; ++i) iovBytes += result.iov[i].iov_len;
        EXPECT_EQ(iovBytes, run.bytes) << "the run's payload is what it says";
        EXPECT_EQ(run.segmentSize, replies[run.firstReply].size);
    }
    return shapes;
}

std::vector<Datagram> same(std::size_t count, std::size_t size, int peer = 0, int source = 0) {
    return std::vector<Datagram>(count, Datagram{peer, source, size});
}
std::vector<Datagram> operator+(std::vector<Datagram> a, const std::vector<Datagram>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A run holds at most 64 segments and at most 65507 bytes. 59 × 1100 is 64900, so a final 607
// bytes reaches exactly 65507 and fits, while 608 splits off. A shorter datagram may end a run, as
// 3 × 100 + 40 = 340 shows, but a larger one starts a new run. Zero-length datagrams and any
// change of peer or source also break a run.
TEST(ReplyPlan, GroupsWhatTheKernelCanCutApartAgain) {
    struct Case {
        const char* name;
        std::vector<Datagram> datagrams;
        std::vector<RunShape> runs;
    };
    const Case cases[] = {
        {"1-byte datagrams", same(3, 1), {{3, 3}}},
        {"exactly 64 segments", same(64, 10), {{64, 640}}},
        {"65 segments", same(65, 10), {{64, 640}, {1, 10}}},
        {"exactly 65507 bytes", same(59, 1100) + same(1, 607), {{60, 65507}}},
        {"65508 bytes", same(59, 1100) + same(1, 608), {{59, 64900}, {1, 608}}},
        {"two datagrams of the largest size", same(2, 65507), {{1, 65507}, {1, 65507}}},
        {"a short last segment ends the run", same(3, 100) + same(1, 40) + same(2, 100), {{4, 340}, {2, 200}}},
        {"a larger one starts a new run", same(2, 100) + same(1, 200), {{2, 200}, {1, 200}}},
        {"zero-length datagrams go alone", same(1, 0) + same(1, 0) + same(2, 5), {{1, 0}, {1, 0}, {2, 10}}},
        {"zero-length after a run", same(2, 5) + same(1, 0), {{2, 10}, {1, 0}}},
        {"interleaved peers", same(1, 10, 0) + same(1, 10, 1) + same(1, 10, 0), {{1, 10}, {1, 10}, {1, 10}}},
        {"a change of reply source", same(2, 10, 0, 0) + same(2, 10, 0, 1), {{2, 20}, {2, 20}}},
        {"IPv4-mapped next to IPv6", same(2, 10, 3) + same(2, 10, 2), {{2, 20}, {2, 20}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan(c.datagrams), c.runs) << c.name;
}

TEST(ReplyPlan, WithoutSegmentationEveryDatagramIsASendOfItsOwn) {
    // With segmentation off, equal datagrams to the same peer still each get a send of their own.
    EXPECT_EQ(plan(same(3, 100), false), (std::vector<RunShape>{{1, 100}, {1, 100}, {1, 100}}));
}

// The three pieces lie back to back in one buffer, so one 250-byte iov entry covers the whole run;
// the last, shorter 50-byte piece still joins it.
TEST(ReplyPlan, AdjacentPiecesOfOneBufferShareOneIovEntry) {
    std::vector<std::byte> buffer(250);
    const Endpoint peer = v4("192.0.2.1", 4000);
    const ReplySource source;
    const std::vector<Reply> replies = {{&peer, &source, buffer.data(), 100},
                                        {&peer, &source, buffer.data() + 100, 100},
                                        {&peer, &source, buffer.data() + 200, 50}};
    ReplyPlan result;
    planReplies(replies, true, result);
    ASSERT_EQ(result.runs.size(), 1u);
    EXPECT_EQ(result.runs[0].iovCount, 1u);
    EXPECT_EQ(result.iov[0].iov_base, buffer.data());
    EXPECT_EQ(result.iov[0].iov_len, 250u);
}

}  // namespace
}  // namespace ramblet
