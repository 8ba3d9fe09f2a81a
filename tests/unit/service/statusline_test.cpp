// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "statusline.hpp"

namespace ramblet {
namespace {

// The braces fill TrafficCounts in the order the line names them, so each expected text also pins
// down that field order.
TEST(StatusLine, NamesEveryCounterInFixedOrder) {
    const struct {
        TrafficCounts counts;
        const char* line;
    } cases[] = {
        {{}, "received 0 (0 B), answered 0, not answered 0, send failures 0, dropped by host 0"},
        {{12, 3456, 11, 1, 0, 0}, "received 12 (3456 B), answered 11, not answered 1, send failures 0, dropped by host 0"},
        {{9'000'000'000, 589'815'000'000'000, 8'999'999'990, 3, 7, 4'294'967'295},
         "received 9000000000 (589815000000000 B), answered 8999999990, not answered 3, send failures 7, dropped by host 4294967295"},
    };
    // Empty braces give all zeros, which still print every counter; the last case goes past 32
    // bits and must print in full without wrapping.
    for (const auto& c : cases) EXPECT_EQ(statusLine(c.counts), c.line);
}

}  // namespace
}  // namespace ramblet
