// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "options.hpp"

namespace ramblet {
namespace {

struct WalkCase {
    std::vector<std::string_view> args;
    std::int64_t port;          // expected when running
    bool debug;
    std::string stop;           // "help", an error message, or "" to run
};

void PrintTo(const WalkCase& c, std::ostream* out) {
    for (const auto arg : c.args) *out << '[' << arg << ']';
}

class ArgumentWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ArgumentWalk, GivesSettingsOrStops) {
    const WalkCase& c = GetParam();
    const auto result = parseFlags(c.args);
    if (c.stop.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->listenPort, c.port);
        EXPECT_EQ(result->debugMode, c.debug);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().help ? "help" : result.error().message, c.stop);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentWalk,
    ::testing::Values(
        WalkCase{{}, 9596, false, ""},
        WalkCase{{"-port", "0x2000"}, 8192, false, ""},
        WalkCase{{"-port=0o20000"}, 8192, false, ""},
        WalkCase{{"-port=020000"}, 8192, false, ""},
        WalkCase{{"-port=8_192"}, 8192, false, ""},
        WalkCase{{"--port=7", "-port", "9"}, 9, false, ""},
        WalkCase{{"-port", "-5"}, -5, false, ""},
        WalkCase{{"--debug"}, 9596, true, ""},
        WalkCase{{"-debug=0"}, 9596, false, ""},
        WalkCase{{"-debug", "-debug=false"}, 9596, false, ""},
        WalkCase{{"-debug=T"}, 9596, true, ""},
        WalkCase{{"-debug", "false", "-port=1"}, 9596, true, ""},
        WalkCase{{"serve", "-port", "1"}, 9596, false, ""},
        WalkCase{{"-", "-port=1"}, 9596, false, ""},
        WalkCase{{"--", "-port=1"}, 9596, false, ""},
        WalkCase{{"-port=1", "--", "-x"}, 1, false, ""},
        WalkCase{{"-h"}, 0, false, "help"},
        WalkCase{{"-help"}, 0, false, "help"},
        WalkCase{{"--help"}, 0, false, "help"},
        WalkCase{{"-help=x"}, 0, false, "help"},
        WalkCase{{"-debug", "-h", "-x"}, 0, false, "help"},
        WalkCase{{"-x"}, 0, false, "flag provided but not defined: -x"},
        WalkCase{{"--nope=3"}, 0, false, "flag provided but not defined: -nope"},
        WalkCase{{"-x", "-h"}, 0, false, "flag provided but not defined: -x"},
        WalkCase{{"---port"}, 0, false, "bad flag syntax: ---port"},
        WalkCase{{"-=1"}, 0, false, "bad flag syntax: -=1"},
        WalkCase{{"--=x"}, 0, false, "bad flag syntax: --=x"},
        WalkCase{{"-port"}, 0, false, "flag needs an argument: -port"},
        WalkCase{{"-port="}, 0, false, "invalid value \"\" for flag -port: parse error"},
        WalkCase{{"-port=abc"}, 0, false, "invalid value \"abc\" for flag -port: parse error"},
        WalkCase{{"-port", "9223372036854775808"}, 0, false,
                 "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        WalkCase{{"-port=a\"b\\c\td\xff"}, 0, false,
                 "invalid value \"a\\\"b\\\\c\\td\\xff\" for flag -port: parse error"},
        WalkCase{{"-debug="}, 0, false, "invalid boolean value \"\" for -debug: parse error"},
        WalkCase{{"-debug=yes"}, 0, false, "invalid boolean value \"yes\" for -debug: parse error"}));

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
