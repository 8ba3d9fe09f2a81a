// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "heartbeat.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

// Periods and beat times in this file are in nanoseconds, so 100 * ms is 100 ms.
constexpr std::int64_t ms = 1'000'000;  // nanoseconds

TEST(HeartbeatPeriods, PingEveryHalfPeriodWakeEveryQuarterAndAtLeastEverySecond) {
    // Rows show the ping at half the watchdog and the wake at a quarter, capped at one second: 2s
    // gives 1000 ms and 500 ms, 30s gives 15000 ms but still a 1000 ms wake, and no watchdog gives
    // no ping.
    const struct {
        std::optional<std::chrono::microseconds> watchdog;
        std::int64_t watchdogEvery, wakeEvery;
    } cases[] = {
        {std::nullopt, 0, 1000 * ms},
        {30s, 15'000 * ms, 1000 * ms},
        {2s, 1000 * ms, 500 * ms},
        {200ms, 100 * ms, 50 * ms},
        {1us, 1000, 1000},  // never below a microsecond
        {24h, 12 * 3600'000 * ms, 1000 * ms},
    };
    for (const auto& c : cases) {
        const HeartbeatPeriods periods = heartbeatPeriods(c.watchdog);
        // The watchdog in microseconds, or -1 when absent, names the failing row.
        EXPECT_EQ(periods.watchdogEvery, c.watchdogEvery) << (c.watchdog ? c.watchdog->count() : -1) << " us";
        EXPECT_EQ(periods.wakeEvery, c.wakeEvery) << (c.watchdog ? c.watchdog->count() : -1) << " us";
    }
}

const TrafficCounts idle{};
// Only the first two values and the third are non-zero; the status texts below show them as one
// received, 5 bytes and one answered.
const TrafficCounts busy{1, 5, 1, 0, 0, 0};
const std::string idleStatus = "STATUS=received 0 (0 B), answered 0, not answered 0, send failures 0, dropped by host 0";
const std::string busyStatus = "STATUS=received 1 (5 B), answered 1, not answered 0, send failures 0, dropped by host 0";

// One beat of the loop: when, the counts then, whether the manager takes each message it is
// sent (all of them when none are listed), and the messages that must go out, in order.
struct Beat {
    std::int64_t at;
    TrafficCounts counts;
    // Indexed by the order of sends within this beat; sends past its end count as taken.
    std::vector<bool> taken;
    std::vector<std::string> sent;
};

// watchdogEvery is in nanoseconds, and 0 means there is no watchdog ping.
struct Script {
    const char* name;
    std::int64_t watchdogEvery;
    bool readyTaken;  // whether the READY=1 said at start got through
    std::vector<Beat> beats;
};

// In the retry script, both messages fail at 0, nothing goes at half a millisecond, both go again
// at 1 ms where only the status is taken, and the watchdog alone goes at 2 ms, not at 2 ms minus
// one nanosecond.
TEST(Heartbeat, SendsWhatIsDueAndTriesAFailedMessageAgainAMillisecondLater) {
    const Script scripts[] = {
        {"an idle loop under a watchdog: pings every period, the status once and again only when it changes",
         100 * ms,
         true,
         {{0, idle, {}, {"WATCHDOG=1", idleStatus}},
          {50 * ms, idle, {}, {}},
          {100 * ms, idle, {}, {"WATCHDOG=1"}},
          {150 * ms, busy, {}, {}},  // changed, but the status waits for its second
          {999 * ms, busy, {}, {"WATCHDOG=1"}},
          {1000 * ms, busy, {}, {busyStatus}},
          {1100 * ms, busy, {}, {"WATCHDOG=1"}}}},
        {"no watchdog: only the status, at most once a second",
         0,
         true,
         {{0, idle, {}, {idleStatus}}, {500 * ms, busy, {}, {}}, {1000 * ms, busy, {}, {busyStatus}}, {5000 * ms, busy, {}, {}}}},
        {"READY=1 rides on each message until one gets through",
         100 * ms,
         false,
         {{0, idle, {false, true}, {"READY=1\nWATCHDOG=1", "READY=1\n" + idleStatus}},
          {1 * ms, idle, {}, {"WATCHDOG=1"}},
          {101 * ms, idle, {}, {"WATCHDOG=1"}}}},
        {"a message the manager did not take is tried again no sooner than a millisecond later",
         100 * ms,
         true,
         {{0, idle, {false, false}, {"WATCHDOG=1", idleStatus}},
          {ms / 2, idle, {}, {}},
          {1 * ms, idle, {false, true}, {"WATCHDOG=1", idleStatus}},
          {2 * ms - 1, idle, {}, {}},
          {2 * ms, idle, {}, {"WATCHDOG=1"}},
          {3 * ms, idle, {}, {}}}},
        {"READY=1 goes alone only when nothing else is due, and no sooner than a millisecond after it failed",
         0,
         false,
         {{0, idle, {false}, {"READY=1\n" + idleStatus}},
          {3 * ms / 2, idle, {false}, {"READY=1\n" + idleStatus}},
          {2 * ms, idle, {false}, {"READY=1"}},
          {12 * ms / 5, idle, {}, {}},
          {5 * ms / 2, idle, {true}, {"READY=1\n" + idleStatus}},
          {3 * ms, idle, {}, {}}}},
    };
    for (const Script& run : scripts) {
        SCOPED_TRACE(run.name);
        // Each script starts from a fresh state, and its ping period is set directly rather than
        // through heartbeatPeriods.
        HeartbeatState state;
        state.watchdogEvery = run.watchdogEvery;
        // READY=1 is said once at time 0, before any beat; when it is refused, the scripts expect
        // later messages to carry it as a "READY=1\n" prefix.
        sendNotice(state, Notice{NoticeKind::ready}, 0, [&](const std::string& text) {
            EXPECT_EQ(text, "READY=1");
            return run.readyTaken;
        });
        for (const Beat& beat : run.beats) {
            std::vector<std::string> sent;
            beatWith(state, beat.at, beat.counts, [&](const std::string& text) {
                sent.push_back(text);
                // The size check comes first, so taken is never indexed past its end.
                return sent.size() > beat.taken.size() || beat.taken[sent.size() - 1];
            });
            // The comparison checks both the order and the number of messages sent in the beat.
            EXPECT_EQ(sent, beat.sent) << "at " << beat.at << " ns";
        }
    }
}

}  // namespace
}  // namespace ramblet
