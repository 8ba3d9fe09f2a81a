// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fpinglines.hpp"
#include "harness.hpp"

namespace ramblet::test {
namespace {

// Targets are named as typed; a name typed once that gave several addresses (-m) names each.
TEST(FpingLines, EachTargetIsNamedAsTypedAndApartFromItsTwins) {
    const std::vector<RunTarget> targets{
        {"127.0.0.1:9596", loopback4(9596)},
        {"localhost:9596", loopback4(9596)},
        {"localhost:9596", loopback6(9596)},
        {"bad\nname:9596", loopback4(7)},
    };
    EXPECT_EQ(listedNames(targets),
              (std::vector<std::string>{"127.0.0.1:9596", "localhost:9596 (127.0.0.1:9596)", "localhost:9596 ([::1]:9596)",
                                        "\"bad\\nname:9596\""}));
}

// -a lists those that answered, -u the others, both every one; in the run's order, nothing more.
TEST(FpingLines, AliveAndUnreachListTheirTargetsOneALine) {
    const std::vector<std::string> names{"a:9596", "b:9596", "c:9596"};
    const std::vector<bool> answered{true, false, true};
    EXPECT_EQ(reachLines(names, answered, true, false), "a:9596\nc:9596\n");
    EXPECT_EQ(reachLines(names, answered, false, true), "b:9596\n");
    EXPECT_EQ(reachLines(names, answered, true, true), "a:9596\nb:9596\nc:9596\n");
    EXPECT_EQ(reachLines(names, {true, true, true}, false, true), "");
    EXPECT_EQ(reachLines({}, {}, true, false), "");
}

// fping's -C form: the names padded to the longest, a round trip or "-" per probe in order.
TEST(FpingLines, VcountListsEachProbesRoundTripPerTarget) {
    const std::vector<std::string> names{"127.0.0.1:9596", "[::1]:7", "10.0.0.3:9596"};
    const std::vector<std::vector<std::int64_t>> trips{
        {102'000, 120'000, noRoundTrip, 110'400},
        {1'500'000'000, 5, 0, 999'999},
        {noRoundTrip, noRoundTrip, noRoundTrip, noRoundTrip},
    };
    EXPECT_EQ(vcountLines(names, trips),
              "127.0.0.1:9596 : 0.102 0.120 - 0.110\n"
              "[::1]:7        : 1500.000 0.000 0.000 1.000\n"
              "10.0.0.3:9596  : - - - -\n");
    EXPECT_EQ(vcountLines({"a:1"}, {{}}), "a:1 :\n");
}

}  // namespace
}  // namespace ramblet::test
