// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "flags.hpp"
#include "walkcases.hpp"

namespace ramblet {
namespace {

// A program's options as the walk sees them: a switch and a number that starts at 9596.
struct Parsed {
    // Rows that finish without a port flag expect 9596, which comes from this initializer and
    // matches the "9596" default text given for the port in the flag table.
    std::int64_t listenPort = 9596;
    bool debugMode = false;
};

// Builds a flag table bound to a local Parsed, lets walkFlags apply the arguments to it, and
// returns either the filled Parsed or the FlagStop that ended the walk.
std::expected<Parsed, FlagStop> walk(std::span<const std::string_view> args) {
    Parsed parsed;
    // The port entry's lambda captures parsed by reference, so the table is only usable while
    // parsed is alive; both die when walk returns.
    const FlagSpec flags[] = {
        {"debug", "", "a switch", "", &parsed.debugMode, {}},
        {"port", "int", "a number", "9596", nullptr,
         [&parsed](std::string_view value) -> std::string {
             const auto number = parseInt64(value);
             // A non-empty return is the reason text, such as "parse error", that the stop message
             // puts after "for flag -port: ", and listenPort keeps its old value.
             if (!number) return std::string(numberReason(number.error()));
             parsed.listenPort = *number;
             return {};
         }},
    };
    const auto walked = walkFlags(args, flags);
    // Any values already set on parsed are dropped here; only the stop reaches the caller.
    if (!walked) return std::unexpected(walked.error());
    return parsed;
}

using test::WalkCase;

class FlagWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FlagWalk, GivesValuesOrStops) { test::expectWalk(GetParam(), walk); }

// Each row gives the arguments, the expected port and debug values, and the stop text, empty on
// success. Later flags win: "--port=7" then "-port 9" gives 9. A non-flag argument ends the walk,
// so in "-debug false -port=1" the "false" is not read as a value and the port stays 9596. The
// first problem stops the walk, so "-x -h" reports -x, not help.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagWalk,
    ::testing::Values(
        WalkCase{{"--port=7", "-port", "9"}, 9, false, ""},
        WalkCase{{"-port", "-5"}, -5, false, ""},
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
        WalkCase{{"-port=a\"b\\c\td\xff"}, 0, false,
                 "invalid value \"a\\\"b\\\\c\\td\\xff\" for flag -port: parse error"},
        WalkCase{{"-debug="}, 0, false, "invalid boolean value \"\" for -debug: parse error"},
        WalkCase{{"-debug=yes"}, 0, false, "invalid boolean value \"yes\" for -debug: parse error"}));

}  // namespace
}  // namespace ramblet
