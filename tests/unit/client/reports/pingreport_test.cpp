// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>

#include "pingreport.hpp"

namespace ramblet {
namespace {

// Every reply built here carries sequence 3, which is the "seq=3" in each expected line. It also
// carries the given count of differing bytes and, optionally, the size the datagram had before it
// was cut.
CountedReply counted(ReplyVerdict verdict, std::size_t differing, std::optional<std::size_t> truncatedFrom = {}) {
    return {{3, differing, truncatedFrom}, verdict};
}

TEST(PingSummary, StartTimeIsUtcToTheMillisecond) {
    // Each case pairs nanoseconds since the epoch with the expected text. With 999'999'999 ns the
    // text still shows .999, so the digits are cut rather than rounded. With -1 ns the text lands
    // on the last millisecond of 1969, so negative times floor toward the earlier instant.
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1'797'277'284'123'456'789, "2026-12-14T19:41:24.123Z"},
        {1'797'277'284'999'999'999, "2026-12-14T19:41:24.999Z"},  // cut, not rounded into the next second
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& [nanos, text] : cases) EXPECT_EQ(utcTimeText(nanos), text) << nanos;
}

TEST(PingSummary, ReplyLinesCarryTheirMarks) {
    // Here 42'000 ns prints as 0.042 ms: the time is in milliseconds with three decimals, so
    // 1'500'000 ns gives 1.500 and 2'000'000'000 ns gives 2000.000.
    ReplyVerdict answer{ReplyKind::answer, false, 42'000, true};
    EXPECT_EQ(replyLine(64, "127.0.0.1:9596", counted(answer, 0)), "64 bytes from 127.0.0.1:9596: seq=3 time=0.042 ms");
    answer.reordered = true;
    EXPECT_EQ(replyLine(64, "h", counted(answer, 1)), "64 bytes from h: seq=3 time=0.042 ms (reordered) (corrupted: 1 byte differs)");
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::answer, false, 42'000, true}, 2)), "64 bytes from h: seq=3 time=0.042 ms (corrupted: 2 bytes differ)");
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::duplicate, false, 1'500'000, true}, 0)), "64 bytes from h: seq=3 time=1.500 ms (DUP!)");
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::late, false, 2'000'000'000, true}, 0)), "64 bytes from h: seq=3 time=2000.000 ms (late)");
    // Too old to time: no time at all rather than a made-up one.
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::late, false, 0, false}, 0)), "64 bytes from h: seq=3 (late)");
    EXPECT_EQ(replyLine(64, "h", counted({ReplyKind::corruptedNoProbe, false, 0, false}, 0)), "64 bytes from h: corrupted reply to no probe");
    // Here 2048 bytes arrived of 9000 sent. The truncation mark comes before the corruption mark.
    EXPECT_EQ(replyLine(2048, "h", counted({ReplyKind::answer, false, 42'000, true}, 1, 9000)),
              "2048 bytes from h: seq=3 time=0.042 ms (truncated: 2048 of 9000 bytes) (corrupted: 1 byte differs)");
}

TEST(PingBounds, LossNeverPrintsAsZeroOrAsAnExponent) {
    // An exact zero prints "0%", and 0/0 also prints "0%". A tiny nonzero share keeps digits until
    // it is visibly nonzero: 1/10'000'000 gives 0.00001%. A share just short of whole keeps its
    // digits too, so 9'999'999/10'000'000 stays below 100%. Plain fractions such as 1/3 take two
    // decimals.
    const std::tuple<std::uint64_t, std::uint64_t, std::string_view> cases[] = {
        {0, 5, "0%"},           {6, 50, "12%"},           {5, 5, "100%"},        {0, 0, "0%"},
        {1, 100'000, "0.001%"}, {1, 10'000'000, "0.00001%"}, {1, 3, "33.33%"},  {2, 3, "66.67%"},
        {9'999'999, 10'000'000, "99.99999%"},
    };
    for (const auto& [part, whole, text] : cases) EXPECT_EQ(percentText(part, whole), text) << part << "/" << whole;
}

TEST(PingBounds, AMarkIsItsWholeByteInHex) {
    // The mark is always two lowercase hex digits after 0x, with the leading zero kept.
    const std::pair<std::uint8_t, std::string_view> cases[] = {{0x00, "0x00"}, {0x01, "0x01"}, {0xb8, "0xb8"}, {0xff, "0xff"}};
    for (const auto& [mark, text] : cases) EXPECT_EQ(markText(mark), text) << int{mark};
}

}  // namespace
}  // namespace ramblet
