// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <string>

#include "captured_stderr.hpp"
#include "debuglines.hpp"
#include "harness.hpp"
#include "loopguard.hpp"

namespace ramblet {
namespace {

// Each hook writes exactly its one line; a failed send names the socket, the peer and the
// system's words for the error.
TEST(DebugLines, EachHookWritesItsLine) {
    // Turns debug mode on for this test, and the saved value is restored when it ends.
    const test::DebugMode debug(true);
    EchoSocket socket;
    // The socket's local address appears only in the failed-send line.
    socket.local = test::loopback6(9596, "::");
    // The IPv4-mapped peer must be printed in dotted form.
    const Endpoint v4 = test::loopback6(40000, "::ffff:127.0.0.1"), v6 = test::loopback6(40001, "::1");
    // Port 53 is below 1024, so refusalReason gives a reason, which becomes the line's tail.
    const Endpoint low = test::loopback4(53, "192.0.2.1");
    const struct {
        std::function<void()> write;
        const char* line;
    } cases[] = {
        {[&] { debugLines.received(v4, 5, nullptr); },
         R"(Received from 127\.0\.0\.1 \(source port: 40000\) - 5 bytes, responding\.\.\.)"},
        {[&] { debugLines.received(low, 40, refusalReason(low, 9596)); },
         R"(Received from 192\.0\.2\.1 \(source port: 53\) - 40 bytes, not responding: )"
         R"(source ports below 1024 belong to services that may answer back)"},
        {[&] { debugLines.answered(socket, v6, 0); }, R"(Response sent to ::1 \(source port: 40001\))"},
        {[&] { debugLines.answered(socket, v6, EPERM); },
         R"(Failed to send response to ::1: write udp \[::\]:9596->\[::1\]:40001: sendto: operation not permitted)"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps each text to one hook's output.
        test::CapturedStderr captured;
        c.write();
        const std::string text = captured.text();
        // regex_match must cover the whole text, so each hook writes exactly one line after the
        // harness's stamp pattern and the [DEBUG] tag.
        EXPECT_TRUE(std::regex_match(text, std::regex(test::stamp + R"(\[DEBUG\] )" + c.line + "\n"))) << text;
    }
}

}  // namespace
}  // namespace ramblet
