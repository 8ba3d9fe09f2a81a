// SPDX-License-Identifier: MIT
// The service under a service manager: ready once announced, then a watchdog fed from the echo
// loop and a line of live counters, in both serving modes.
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"

namespace ramblet::test {
namespace {

TEST(NotifyService, ReadyComesOnceTheStartUpLineIsWritten) {
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
        NotifyListener manager(abstract);
        SpawnOptions options;
        options.env = {"NOTIFY_SOCKET=" + manager.name(), "WATCHDOG_USEC=20000000"};
        Service service = startService({"-debug"}, options);
        EXPECT_EQ(manager.receive(), "READY=1");
        // Both lines were written before the message went out: already waiting in the pipe.
        EXPECT_TRUE(service.process->waitForLine("ramblet started successfully", 200ms));
        EXPECT_TRUE(service.process->waitForLine("Debug logging enabled", 200ms));
        UdpClient client(AF_INET);
        client.sendTo(loopback4(service.port), "after ready");
        const auto reply = client.receive();
        EXPECT_TRUE(reply && reply->payload == "after ready");
    }
}

TEST(NotifyService, AFailedStartSendsNothing) {
    NotifyListener manager(false);
    UdpClient holder(loopback4(0, "0.0.0.0"));
    SpawnOptions options;
    options.env = {"NOTIFY_SOCKET=" + manager.name()};
    const Result r = runToExit({binaryPath(), "-port", std::to_string(portOf(holder.local()))}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(manager.receive(300ms), std::nullopt);
}

// A socket name that is unusable or names nothing leaves the service as it is without one.
TEST(NotifyService, AnUnreachableOrMalformedSocketDoesNotStopTheService) {
    for (const char* name : {"/nonexistent/ramblet-notify", "relative/notify", "@", ""}) {
        SCOPED_TRACE(name);
        SpawnOptions options;
        options.env = {std::string("NOTIFY_SOCKET=") + name};
        Service service = startService({}, options);
        UdpClient client(AF_INET6);
        client.sendTo(loopback6(service.port), "still here");
        const auto reply = client.receive();
        EXPECT_TRUE(reply && reply->payload == "still here");
    }
}

// The watchdog is fed from the echo loop itself, also when no datagram comes; a timed wake-up
// writes no line. The status line counts what happened, exactly.
TEST(NotifyService, TheLoopFeedsTheWatchdogAndReportsItsCounters) {
    for (const auto& mode : bothModes) {
        SCOPED_TRACE(modeName(mode));
        NotifyListener manager(true);
        SpawnOptions options;
        options.env = {"NOTIFY_SOCKET=" + manager.name(), "WATCHDOG_USEC=200000"};
        Service service = startService(mode, options);
        ASSERT_EQ(manager.receive(), "READY=1");

        int pings = 0;
        std::string status;
        for (const auto until = Clock::now() + 1s; Clock::now() < until;) {
            const auto message = manager.receive(300ms);
            ASSERT_TRUE(message) << "the idle loop went quiet";
            if (*message == "WATCHDOG=1") ++pings;
            if (message->starts_with("STATUS=")) status = *message;
        }
        EXPECT_GE(pings, 4) << "a ping every half period of 200 ms";
        EXPECT_EQ(status, "STATUS=received 0 (0 B), answered 0, not answered 0, send failures 0, dropped by host 0");

        UdpClient client(AF_INET);
        for (const std::string payload : {"one", "two", "three", ""}) expectEcho(client, loopback4(service.port), payload);
        const std::string expected =
            "STATUS=received 4 (11 B), answered 4, not answered 0, send failures 0, dropped by host 0";
        for (const auto until = Clock::now() + 3s; status != expected && Clock::now() < until;) {
            const auto message = manager.receive(300ms);
            if (message && message->starts_with("STATUS=")) status = *message;
        }
        EXPECT_EQ(status, expected);
        for (const std::string& line : service.process->drainLines())
            EXPECT_EQ(line.find("Error reading"), std::string::npos) << "a timed wake-up is no failure: " << line;
    }
}

// A manager that stops reading fills its queue; the service must neither wait for it nor lose
// what it has to say: once the queue drains, READY=1 (which could not go out at start) and the
// latest counters arrive.
TEST(NotifyService, AManagerThatDoesNotReadNeverHoldsUpTheEchoLoop) {
    for (const auto& mode : bothModes) {
        SCOPED_TRACE(modeName(mode));
        NotifyListener manager(true);
        ASSERT_GT(manager.fillQueue("filler"), 0);
        SpawnOptions options;
        options.env = {"NOTIFY_SOCKET=" + manager.name(), "WATCHDOG_USEC=20000"};
        Service service = startService(mode, options);

        UdpClient client(AF_INET);
        int echoed = 0;
        for (int i = 0; i < 60; ++i) {
            client.sendTo(loopback4(service.port), "probe " + std::to_string(i));
            if (const auto reply = client.receive(1s); reply && reply->payload == "probe " + std::to_string(i)) ++echoed;
        }
        EXPECT_EQ(echoed, 60);

        bool ready = false;
        std::string status;
        const std::string expected =
            "STATUS=received 60 (470 B), answered 60, not answered 0, send failures 0, dropped by host 0";
        for (const auto until = Clock::now() + 5s; (!ready || status != expected) && Clock::now() < until;) {
            const auto message = manager.receive(300ms);
            if (!message || *message == "filler") continue;
            if (message->starts_with("READY=1")) ready = true;
            if (const auto at = message->find("STATUS="); at != std::string::npos) status = message->substr(at);
        }
        EXPECT_TRUE(ready) << "READY=1 must get through once the queue drains";
        EXPECT_EQ(status, expected);
    }
}

// What the host drops because the receive queue is full comes from the kernel's own count; it
// arrives with the next datagram the service reads. On loopback nothing else is lost, so every
// datagram sent is either received or dropped.
TEST(NotifyService, DatagramsTheHostDroppedAreCounted) {
    NotifyListener manager(true);
    SpawnOptions options;
    options.env = {"NOTIFY_SOCKET=" + manager.name()};
    Service service = startService({}, options);
    ASSERT_EQ(manager.receive(), "READY=1");
    UdpClient client(AF_INET);
    constexpr int flood = 60'000;  // more than the largest receive queue holds of 1-byte datagrams
    {
        const Paused paused(*service.process);
        for (int i = 0; i < flood; ++i) client.sendTo(loopback4(service.port), "x");
    }
    const std::regex figures(R"(STATUS=received (\d+) \(\d+ B\), answered \d+, not answered 0, send failures \d+, dropped by host (\d+))");
    // Once the queue has been read, a datagram finds room and brings the count; until one has,
    // another goes with each wait for a status.
    std::int64_t received = 0, dropped = 0, sent = flood;
    for (const auto until = Clock::now() + 10s; (dropped == 0 || received + dropped != sent) && Clock::now() < until;) {
        if (dropped == 0) {
            client.sendTo(loopback4(service.port), "after");
            ++sent;
        }
        const auto message = manager.receive(300ms);
        std::smatch m;
        if (message && std::regex_match(*message, m, figures)) {
            received = std::stoll(m[1]);
            dropped = std::stoll(m[2]);
        }
    }
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(received + dropped, sent) << received << " received, " << dropped << " dropped";
}

}  // namespace
}  // namespace ramblet::test
