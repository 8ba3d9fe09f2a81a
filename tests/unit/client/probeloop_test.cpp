// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "fd.hpp"
#include "harness.hpp"
#include "probeloop.hpp"

namespace ramblet::test {
namespace {

// A socket with no destination refuses every send; a counted run still ends, every probe an error.
TEST(PingRun, ARunWhoseSendsAreAlwaysRefusedStillEnds) {
    const UniqueFd unconnected(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(unconnected);
    PingSettings settings;
    settings.count = 3;
    settings.interval = std::chrono::milliseconds(1);
    settings.deadline = std::chrono::seconds(10);  // a bound for the test, not what ends the run
    std::vector<std::uint64_t> refused;
    ProbeEvents events;
    events.sent = [&](std::uint64_t sequence, int error) {
        EXPECT_EQ(error, EDESTADDRREQ);
        refused.push_back(sequence);
    };
    const ProbeRunResult run = runProbes(unconnected.get(), {loopback4(9), 1}, settings, events);
    EXPECT_EQ(refused, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(run.tally.errors, 3u);
    EXPECT_EQ(run.tally.transmitted, 0u);
    EXPECT_LT(run.elapsedNanos, std::chrono::nanoseconds(std::chrono::seconds(5)).count());
}

}  // namespace
}  // namespace ramblet::test
