// SPDX-License-Identifier: MIT
// The lines the loop's own options add: stamps, unanswered probes, running figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "looplines.hpp"
#include "probefixtures.hpp"

namespace ramblet {
namespace {

constexpr std::int64_t wait = 100'000'000;

TEST(PingLoopLines, AStampIsSecondsAndSixDigitsOfMicroseconds) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {1'765'741'284'123'456'789, "[1765741284.123456] "},  // nanoseconds cut, not rounded
        {1'765'741'284'000'001'000, "[1765741284.000001] "},  // leading zeros kept
        {0, "[0.000000] "},
        {-1'500'000'000, "[-2.500000] "},  // before 1970: whole seconds down, the fraction positive
    };
    for (const auto& [nanos, text] : cases) EXPECT_EQ(stampText(nanos), text) << nanos;
}

TEST(PingLoopLines, AnUnansweredProbeIsNamedByItsSequence) {
    EXPECT_EQ(unansweredLine(0), "no answer yet for seq=0");
    EXPECT_EQ(unansweredLine(18'446'744'073'709'551'615u), "no answer yet for seq=18446744073709551615");
}

// A tally of `sent` probes sent 1 ms apart, where `answered` are answered after `trips` (ns,
// in order) and the waits of probes sent before `expiredBefore` have run out.
struct RunningCase {
    std::size_t sent;
    std::vector<std::pair<std::uint64_t, std::int64_t>> answers;  // sequence, round trip
    std::size_t expiredBefore;
    std::string line;
};

TEST(PingLoopLines, RunningFiguresCountOnlyRunOutWaitsAsLost) {
    const RunningCase cases[] = {
        {0, {}, 0, "0/0 packets, 0% loss\n"},
        // Nothing settled yet: nothing is lost, however many are out.
        {3, {}, 0, "0/3 packets, 0% loss\n"},
        {4, {{0, 30'000}, {1, 60'000}, {2, 45'000}, {3, 45'000}}, 4,
         "4/4 packets, 0% loss, min/avg/max = 0.030/0.045/0.060 ms\n"},
        // One answered, one run out, one still within its wait: half of the settled are lost.
        {3, {{0, 1'500'000}}, 2, "1/3 packets, 50% loss, min/avg/max = 1.500/1.500/1.500 ms\n"},
        {3, {{2, 2'000'000}}, 3, "1/3 packets, 66.67% loss, min/avg/max = 2.000/2.000/2.000 ms\n"},
        {2, {}, 2, "0/2 packets, 100% loss\n"},
    };
    for (const RunningCase& c : cases) {
        PingTally tally = sentTally(c.sent);
        for (const auto& [sequence, trip] : c.answers) {
            const std::int64_t received = sentAt(sequence) + trip;
            countReply(tally, ReplyMatch{sequence, 0, std::nullopt}, received, received, wait);
        }
        // Probe k's wait ends at sentAt(k) + wait: run out for those before `expiredBefore`.
        if (c.expiredBefore) expireWaits(tally, sentAt(c.expiredBefore - 1) + wait + 1, wait);
        EXPECT_EQ(runningLine(tally), c.line) << c.sent << " sent, " << c.expiredBefore << " run out";
    }
}

}  // namespace
}  // namespace ramblet
