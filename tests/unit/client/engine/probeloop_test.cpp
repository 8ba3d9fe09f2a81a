// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "harness.hpp"
#include "interrupt.hpp"
#include "probe.hpp"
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

// An echo on 127.0.0.1, served by a thread of the test, that answers the probes `answers` picks
// (by the sequence in their header) and stays silent to the rest.
class PickyEcho {
public:
    explicit PickyEcho(std::function<bool(std::uint64_t)> answers) : answers_(std::move(answers)) {
        thread_ = std::thread([this] {
            while (!stop_)
                if (auto got = socket_.receive(5ms)) {
                    const auto* bytes = reinterpret_cast<const unsigned char*>(got->payload.data());
                    const auto header = readProbeHeader({bytes, got->payload.size()});
                    if (header && answers_(header->sequence)) socket_.sendTo(got->from, got->payload);
                }
        });
    }
    ~PickyEcho() {
        stop_ = true;
        thread_.join();
    }
    Endpoint endpoint() const { return loopback4(portOf(socket_.local())); }

private:
    UdpClient socket_{loopback4(0)};
    std::function<bool(std::uint64_t)> answers_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// A probe socket connected to `to`, as the client's own is for what the loop needs.
UniqueFd connectedTo(const Endpoint& to) {
    UniqueFd fd(::socket(to.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::connect(fd.get(), to.raw(), to.length), 0);
    return fd;
}

ProbeRunResult runAgainst(const PickyEcho& echo, const PingSettings& settings, ProbeEvents events) {
    const UniqueFd fd = connectedTo(echo.endpoint());
    return runProbes(fd.get(), {echo.endpoint(), newStreamId()}, settings, std::move(events));
}

TEST(PingRun, EachProbeWhoseWaitRunsOutIsToldOnceTheLastOneToo) {
    PickyEcho echo([](std::uint64_t sequence) { return sequence % 2 == 0 && sequence != 6; });
    PingSettings settings;
    settings.count = 8;
    settings.interval = std::chrono::milliseconds(20);
    settings.wait = std::chrono::milliseconds(50);
    settings.deadline = std::chrono::seconds(20);  // a bound for the test
    std::vector<std::uint64_t> ranOut;
    ProbeEvents events;
    events.unanswered = [&](std::uint64_t sequence) { ranOut.push_back(sequence); };
    const ProbeRunResult run = runAgainst(echo, settings, events);
    EXPECT_EQ(ranOut, (std::vector<std::uint64_t>{1, 3, 5, 6, 7}));
    EXPECT_EQ(run.tally.lost(), 5u);
    EXPECT_EQ(run.tally.unansweredWhenStopped, 0u);
}

TEST(PingRun, APreloadGoesAtOnceAndThenTheIntervalHolds) {
    PickyEcho echo([](std::uint64_t) { return true; });
    struct Case {
        std::int64_t preload, count;
        std::uint64_t sentByDeadline;
    };
    // The interval is far beyond the deadline: only what goes at once is sent.
    for (const Case c : {Case{5, 5, 5}, Case{3, 5, 3}, Case{0, 5, 1}, Case{8, 4, 4}}) {
        PingSettings settings;
        settings.preload = c.preload;
        settings.count = c.count;
        settings.interval = std::chrono::seconds(60);
        settings.deadline = std::chrono::seconds(2);
        const ProbeRunResult run = runAgainst(echo, settings, {});
        EXPECT_EQ(run.tally.transmitted, c.sentByDeadline) << "-l " << c.preload << " -c " << c.count;
        EXPECT_EQ(run.tally.received, c.sentByDeadline) << "-l " << c.preload << " -c " << c.count;
        // A burst asks for no rate that the rate sent could be held against.
        ASSERT_TRUE(run.tally.pace.has_value());
        EXPECT_EQ(run.tally.pace->interval, c.preload > 1 ? 0 : settings.interval.count()) << "-l " << c.preload;
    }
}

TEST(PingRun, AFloodPacesByRepliesOnlyWithoutAnIntervalOfItsOwn) {
    const auto flood = [](std::chrono::nanoseconds interval) {
        PingSettings settings;
        settings.flood = true;
        settings.interval = interval;
        return settings;
    };
    EXPECT_TRUE(pacedByReplies(flood(std::chrono::nanoseconds(0))));
    EXPECT_FALSE(pacedByReplies(flood(std::chrono::milliseconds(10))));
    EXPECT_FALSE(pacedByReplies(flood(PingSettings{}.interval)));
    PingSettings plain;
    EXPECT_FALSE(pacedByReplies(plain));
}

TEST(PingRun, ASilentPeerGetsAFloodProbeEveryTenMilliseconds) {
    PickyEcho silent([](std::uint64_t) { return false; });
    PingSettings settings;
    settings.flood = true;
    settings.interval = std::chrono::nanoseconds(0);
    settings.deadline = std::chrono::milliseconds(500);
    const ProbeRunResult run = runAgainst(silent, settings, {});
    // The pace cannot go beyond one per 10 ms (the grid starts afresh only after a stall); a
    // slow machine sends fewer, but many more than the one a second the interval would give.
    EXPECT_LE(run.tally.transmitted, 51u);
    EXPECT_GE(run.tally.transmitted, 5u);
}

TEST(PingRun, SigquitAsksForTheFiguresAndTheRunGoesOn) {
    catchInterrupt();
    catchFiguresRequest();
    PickyEcho echo([](std::uint64_t) { return true; });
    PingSettings settings;
    settings.count = 6;
    settings.interval = std::chrono::milliseconds(10);
    settings.deadline = std::chrono::seconds(20);  // a bound for the test
    std::vector<std::uint64_t> transmittedWhenAsked;
    ProbeEvents events;
    events.sent = [](std::uint64_t sequence, int) {
        if (sequence == 2) ::raise(SIGQUIT);
    };
    events.figuresAsked = [&](const PingTally& tally) { transmittedWhenAsked.push_back(tally.transmitted); };
    const ProbeRunResult run = runAgainst(echo, settings, events);
    EXPECT_EQ(transmittedWhenAsked, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(run.tally.transmitted, 6u);
    EXPECT_FALSE(interrupted());
}

}  // namespace
}  // namespace ramblet::test
