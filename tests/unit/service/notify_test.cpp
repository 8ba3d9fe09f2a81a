// SPDX-License-Identifier: MIT
// The notify protocol in-process, and the watchdog settings it reads.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.hpp"
#include "notify.hpp"

namespace ramblet::test {
namespace {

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
    ASSERT_TRUE(notifyManager("STATUS=received 1 (5 B)").has_value());
    EXPECT_EQ(manager.receive(), "STATUS=received 1 (5 B)");
    ASSERT_TRUE(notifyManager("WATCHDOG=1").has_value());
    EXPECT_EQ(manager.receive(), "WATCHDOG=1");
    ASSERT_TRUE(notifyManager("READY=1").has_value());
    EXPECT_EQ(manager.receive(), "READY=1");
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
}

}  // namespace
}  // namespace ramblet::test
