// SPDX-License-Identifier: MIT
// The status line, and the notify protocol in-process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.hpp"
#include "notify.hpp"
#include "statusline.hpp"

namespace ramblet::test {
namespace {

TEST(StatusLine, NamesEveryCounterInFixedOrder) {
    const struct {
        TrafficCounts counts;
        const char* line;
    } cases[] = {
        {{}, "received 0 (0 B), answered 0, not answered 0, send failures 0, dropped by host 0"},
        {{12, 3456, 11, 1, 0, 0}, "received 12 (3456 B), answered 11, not answered 1, send failures 0, dropped by host 0"},
        {{9'000'000'000, 589'815'000'000'000, 8'999'999'990, 3, 7, 4'294'967'295},
         "received 9000000000 (589815000000000 B), answered 8999999990, not answered 3, send failures 7, dropped by host 4294967295"},
    };
    for (const auto& c : cases) EXPECT_EQ(statusLine(c.counts), c.line);
}

TEST(WatchdogPeriod, ZeroOrGarbageMeansNoneHugeIsCappedAndAnotherProcessIsNotWatched) {
    using std::chrono::microseconds;
    const pid_t self = 4242;
    const struct {
        const char* usec;
        const char* pid;
        std::optional<microseconds> period;
    } cases[] = {
        {"30000000", nullptr, microseconds(30'000'000)},
        {"1", nullptr, microseconds(1)},
        {nullptr, nullptr, std::nullopt},
        {"0", nullptr, std::nullopt},
        {"", nullptr, std::nullopt},
        {"-5", nullptr, std::nullopt},
        {"12s", nullptr, std::nullopt},
        {" 12", nullptr, std::nullopt},
        {"18446744073709551615", nullptr, maxWatchdogPeriod},
        {"18446744073709551616", nullptr, std::nullopt},  // beyond 64 bits: not a number we can hold
        {"9223372036854775808", nullptr, maxWatchdogPeriod},
        {"86400000001", nullptr, maxWatchdogPeriod},
        {"2000000", "4242", microseconds(2'000'000)},
        {"2000000", "4243", std::nullopt},
        {"2000000", "1", std::nullopt},
        {"2000000", "", std::nullopt},
        {"2000000", "pid", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "(unset)"));
        EXPECT_EQ(watchdogPeriod(c.usec, c.pid, self), c.period);
    }
}

// The notification target is read from the environment once per process, so this is the one
// in-process test of it; the real binary is tested below with each kind of socket name.
TEST(NotifyProtocol, MessagesReachTheNamedSocketAndTheWatchdogIntervalIsRead) {
    NotifyListener manager(true);
    ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "30000000", 1);
    EXPECT_TRUE(notifying());
    EXPECT_EQ(watchdogInterval(), std::chrono::microseconds(30'000'000));
    ASSERT_TRUE(notifyStatus("received 1 (5 B)").has_value());
    EXPECT_EQ(manager.receive(), "STATUS=received 1 (5 B)");
    ASSERT_TRUE(notifyWatchdog().has_value());
    EXPECT_EQ(manager.receive(), "WATCHDOG=1");
    ASSERT_TRUE(notifyReady().has_value());
    EXPECT_EQ(manager.receive(), "READY=1");
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
}

}  // namespace
}  // namespace ramblet::test
