// SPDX-License-Identifier: MIT
#pragma once
// Command lines and what a walk over them must give: a port and a switch, or a stop.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ramblet::test {

struct WalkCase {
    std::vector<std::string_view> args;
    std::int64_t port;          // expected when running
    bool debug;
    std::string stop;           // "help", an error message, or "" to run
};

inline void PrintTo(const WalkCase& c, std::ostream* out) {
    for (const auto arg : c.args) *out << '[' << arg << ']';
}

// `parse` gives settings with `listenPort` and `debugMode`, or a stop.
template <class Parse>
void expectWalk(const WalkCase& c, Parse&& parse) {
    const auto result = parse(std::span<const std::string_view>(c.args));
    if (c.stop.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->listenPort, c.port);
        EXPECT_EQ(result->debugMode, c.debug);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().help ? "help" : result.error().message, c.stop);
    }
}

}  // namespace ramblet::test
