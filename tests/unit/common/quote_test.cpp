// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "quote.hpp"

namespace ramblet {
namespace {

TEST(Quote, EscapesWhatIsNotPlainPrintableText) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "\"\""},
        {"plain 9596", "\"plain 9596\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {std::string_view("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xff\xfe", "\"\\xff\\xfe\""},
        {"\xc3", "\"\\xc3\""},                      // truncated sequence
        {"\xc0\xaf", "\"\\xc0\\xaf\""},             // overlong
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},    // surrogate
        {"\xc2\x85", "\"\\u0085\""},                // C1 control
        {"\xc2\xa0", "\"\\u00a0\""},                // no-break space
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},    // private use
    };
    for (const auto& [raw, quoted] : cases) EXPECT_EQ(quote(raw), quoted);
}

// One rule for every name a message shows: as typed while that cannot be misread, quoted as soon
// as a byte could draw on the terminal or blur where the name ends.
TEST(PrintableHost, ShowsPlainNamesAsTypedAndQuotesTheRest) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"localhost", "localhost"},
        {"::1", "::1"},
        {"fe80::1%lo", "fe80::1%lo"},
        {"--colour", "--colour"},
        {"~!#$%&'()*+,-./:;<=>?@[]^_`{|}", "~!#$%&'()*+,-./:;<=>?@[]^_`{|}"},  // every other ASCII mark
        {"bad\nhost", "\"bad\\nhost\""},
        {"\x1b[31mred", "\"\\x1b[31mred\""},
        {"a b", "\"a b\""},
        {" ", "\" \""},
        {"say\"hi", "\"say\\\"hi\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\x7f", "\"\\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable, but not ASCII
        {"\xff", "\"\\xff\""},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(printableHost(text), shown) << quote(text);
}

}  // namespace
}  // namespace ramblet
