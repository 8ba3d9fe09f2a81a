// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "format.hpp"

namespace ramblet {
namespace {

TEST(Format, ExpandsEachPlaceholderKind) {
    const int described = 7;
    // The callback reads the void pointer as an int, so it is only paired with the address of an
    // int; the expected text shows both %s and %v call it.
    const auto describe = [](std::string& out, const void* value) {
        out += "seven is " + std::to_string(*static_cast<const int*>(value));
    };
    const FormatArg args[] = {FormatArg(-42), FormatArg("text"), FormatArg(&described, describe),
                              FormatArg(&described, describe), FormatArg("a\"b")};
    EXPECT_EQ(expandFormat("%d|%s|%s|%v|%q|100%%", args), "-42|text|seven is 7|seven is 7|\"a\\\"b\"|100%");
    // "%%" is not counted, and neither is a lone '%' with nothing after it.
    static_assert(placeholderCount("%d|%s|%v|%q|100%%") == 4);
    static_assert(placeholderCount("no values, 100%") == 0);
    EXPECT_EQ(expandFormat("no values", {}), "no values");
    // One argument for two %d: the second placeholder becomes "%!d(MISSING)" instead of reading
    // past the span.
    EXPECT_EQ(expandFormat("%d and %d", std::span(args, 1)), "-42 and %!d(MISSING)");
}

}  // namespace
}  // namespace ramblet
