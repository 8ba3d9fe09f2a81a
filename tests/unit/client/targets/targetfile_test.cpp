// SPDX-License-Identifier: MIT
// Target lists: the lines of a --file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "targetfile.hpp"
#include "targetfixtures.hpp"

namespace ramblet {
namespace {

// parseTargetLines takes the whole contents of a file; each line is trimmed, text from '#' on is
// dropped, CRLF endings are taken, a missing port becomes 9596, and a repeated line is kept.
TEST(TargetFile, EachLineIsATargetAndCommentsAndBlanksAreSkipped) {
    struct Case {
        std::string text;
        std::vector<std::string> targets;
    };
    const Case cases[] = {
        {"", {}},
        {"\n\n   \n", {}},
        {"# only a comment\n", {}},
        {"a.example\n", {"a.example:9596"}},
        {"a.example", {"a.example:9596"}},  // no newline at the end
        {"a.example:7\r\n[::1]:8\r\n", {"a.example:7", "[::1]:8"}},
        {"  10.0.0.1:9  # the first\n\t# indented comment\n10.0.0.2\n", {"10.0.0.1:9", "10.0.0.2:9596"}},
        {"a.example\na.example\n", {"a.example:9596", "a.example:9596"}},  // the run drops the repeat, not the list
        {"fe80::1%eth0\n", {"[fe80::1%eth0]:9596"}},
    };
    for (const Case& c : cases) {
        const auto parsed = parseTargetLines(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        // Compared through texts, so an IPv6 target comes back bracketed: "fe80::1%eth0" is
        // expected as "[fe80::1%eth0]:9596".
        EXPECT_EQ(texts(*parsed), c.targets) << c.text;
    }
}

TEST(TargetFile, AWrongLineIsNamedByItsNumber) {
    // A line with a space in it is refused as more than one target before it is parsed, and the
    // line is quoted with control bytes escaped, so the ESC byte of the last case shows as the
    // four characters \x1b.
    const std::pair<std::string, std::string> cases[] = {
        {"a.example\nb.example c.example\n", "line 2: one target per line, not \"b.example c.example\""},
        {"\n\nhost:0\n", "line 3: invalid target \"host:0\": invalid port 0"},
        {"[::1\n", "line 1: invalid target \"[::1\": missing ']' in address"},
        {"ok\n:9596 # no host\n", "line 2: invalid target \":9596\": missing host"},
        {"a\x1b[2J b\n", "line 1: one target per line, not \"a\\x1b[2J b\""},
    };
    for (const auto& [text, reason] : cases) {
        const auto parsed = parseTargetLines(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), reason);
    }
}

}  // namespace
}  // namespace ramblet
