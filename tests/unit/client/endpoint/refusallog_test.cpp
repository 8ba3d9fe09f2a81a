// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "refusallog.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t ms = 1'000'000;

// Ten lines a second, the rest counted and told once the second has passed: by the next line, or
// by whoever asks.
TEST(LogGate, LetsTenLinesASecondThrough) {
    LogGate gate(10);
    const std::int64_t start = 5'000 * ms;
    for (int i = 0; i < 10; ++i) {
        const auto verdict = gate.admit(start + i * ms);
        EXPECT_TRUE(verdict.write) << i;
        EXPECT_EQ(verdict.heldBack, 0u);
    }
    for (int i = 10; i < 25; ++i) EXPECT_FALSE(gate.admit(start + i * ms).write) << i;
    EXPECT_EQ(gate.sayHeldBackAt(), start + 1000 * ms);
    EXPECT_EQ(gate.heldBackBy(start + 999 * ms), 0u) << "the second still runs";
    const auto next = gate.admit(start + 1000 * ms);
    EXPECT_TRUE(next.write);
    EXPECT_EQ(next.heldBack, 15u);
    EXPECT_EQ(gate.sayHeldBackAt(), 0) << "nothing held in the new second";
    // A quiet spell: the next second starts with the next line, not on a grid.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(gate.admit(start + 5000 * ms).write);
    EXPECT_FALSE(gate.admit(start + 5999 * ms).write) << "the new second's eleventh line";
    EXPECT_EQ(gate.heldBackBy(start + 6000 * ms), 1u);
    EXPECT_EQ(gate.heldBackBy(start + 7000 * ms), 0u) << "told once";
}

// From many threads: at most ten lines in a burst, and the count of the rest comes by itself
// after the second, though no line follows.
TEST(RefusalLog, SaysWhatItHeldBackOnceTheSecondHasPassed) {
    std::mutex mutex;
    std::vector<std::string> lines;
    {
        RefusalLog log(
            [&](const std::string& line) {
                const std::lock_guard lock(mutex);
                lines.push_back(line);
            },
            10);
        std::vector<std::thread> threads;
        for (int t = 0; t < 5; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) log.note("refusal " + std::to_string(t) + "." + std::to_string(i));
            });
        for (std::thread& thread : threads) thread.join();
        // Bounded wait for the count, well past the second.
        for (int waits = 0; waits < 50; ++waits) {
            {
                const std::lock_guard lock(mutex);
                if (lines.size() > 10) break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    const std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 11u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(lines[i].rfind("refusal ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[10], "40 more refused requests in that second, not logged one by one");
}

// The log line of a refusal: status, client, request line in quotes, the reason without the status
// its body starts with, and nothing a request could use to start a line of its own.
TEST(RefusalLog, WritesALineOfEachRefusal) {
    const Endpoint client = ipv4Endpoint(in_addr{htonl(0x7f000001)}, 41236);
    const HttpAnswer forbidden{403, "text/plain", "403 Forbidden: target 127.0.0.1:53: port 53 is not allowed\n"};
    EXPECT_EQ(refusalLine({client, "GET /probe?target=127.0.0.1:53", forbidden}),
              "refused 403 to 127.0.0.1:41236, \"GET /probe?target=127.0.0.1:53\": target 127.0.0.1:53: port 53 is not allowed");
    const HttpAnswer smuggled{400, "text/plain", "400 Bad Request: a\nb\rc\x7f\n"};
    EXPECT_EQ(refusalLine({client, "GET /\x01\n", smuggled}), "refused 400 to 127.0.0.1:41236, \"GET /\\x01\\n\": a?b?c?");
    const HttpAnswer timedOut{408, "text/plain", "408 Request Timeout: request not complete within 5s\n"};
    EXPECT_EQ(refusalLine({client, "", timedOut}), "refused 408 to 127.0.0.1:41236, \"\": request not complete within 5s");
}

}  // namespace
}  // namespace ramblet
