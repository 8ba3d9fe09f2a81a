// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>


#include "options.hpp"
#include "walkcases.hpp"

namespace ramblet {
namespace {

// The service's own options: the port's spellings and range, and the defaults. How options are
// walked is the common parser's, tested with it.
using test::WalkCase;

// Runs the shared WalkCase rows against the service's real option table.
class ArgumentWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ArgumentWalk, GivesSettingsOrStops) {
    // The lambda adapts parseFlags to the callable shape expectWalk takes.
    test::expectWalk(GetParam(), [](std::span<const std::string_view> args) { return parseFlags(args); });
}

// Hex with 0x, octal with 0o or a leading 0, and underscores between digits all give 8192. An
// empty value or letters is a parse error. 9223372036854775808 is one past the largest signed
// 64-bit value, so it is out of range rather than a parse error.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentWalk,
    ::testing::Values(
        WalkCase{{}, 9596, false, ""},
        WalkCase{{"-port", "0x2000"}, 8192, false, ""},
        WalkCase{{"-port=0o20000"}, 8192, false, ""},
        WalkCase{{"-port=020000"}, 8192, false, ""},
        WalkCase{{"-port=8_192"}, 8192, false, ""},
        WalkCase{{"--debug"}, 9596, true, ""},
        WalkCase{{"-port="}, 0, false, "invalid value \"\" for flag -port: parse error"},
        WalkCase{{"-port=abc"}, 0, false, "invalid value \"abc\" for flag -port: parse error"},
        WalkCase{{"-port", "9223372036854775808"}, 0, false,
                 "invalid value \"9223372036854775808\" for flag -port: value out of range"}));

// The debug switch has no type word and no default, while the port shows "int" and "(default
// 9596)". Each description sits on its own line after four spaces and a tab.
TEST(Usage, ListsBothOptionsInOrderWithTheDefault) {
    EXPECT_EQ(usageText("./ramblet"),
              "Usage of ./ramblet:\n"
              "  -debug\n"
              "    \tEnable debug logging (show per-packet details)\n"
              "  -port int\n"
              "    \tUDP port to listen on (default 9596)\n");
}

}  // namespace
}  // namespace ramblet
