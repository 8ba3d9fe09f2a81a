// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "harness.hpp"
#include "notify.hpp"
#include "statusline.hpp"

namespace ramblet::test {
namespace {

// The service manager's end of the notification socket: a datagram socket on a path or an
// abstract name ("@..."), as NOTIFY_SOCKET names it.
class NotifyListener {
public:
    // The pid and a per-process counter make each name unique, both across concurrent test
    // processes and across listeners in one process.
    explicit NotifyListener(bool abstract) {
        static int count = 0;
        const std::string unique = "ramblet-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
        if (abstract) {
            // A leading "@" is how NOTIFY_SOCKET spells an abstract name; it is replaced by a NUL
            // byte in sun_path below.
            name_ = "@" + unique;
        } else {
            // A fresh directory per listener holds the socket file, so the destructor can remove
            // both with one remove_all.
            dir_ = std::filesystem::temp_directory_path() / unique;
            std::filesystem::create_directory(dir_);
            name_ = (dir_ / "notify").string();
        }
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // No terminating NUL is copied: for a path the zeroed address supplies one. The length
        // below stops at the name's last byte, which makes exactly those bytes an abstract
        // socket's name.
        std::memcpy(address.sun_path, name_.data(), name_.size());
        if (abstract) address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        // A bind failure is a nonfatal gtest failure; the listener still exists and receive then
        // just times out.
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) ADD_FAILURE() << "bind " << name_ << ": " << std::strerror(errno);
    }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;
    // Abstract names need no cleanup: they vanish when fd_ is closed.
    ~NotifyListener() {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    const std::string& name() const { return name_; }

    // Returns one datagram per call, or nullopt on timeout or recv error; a datagram longer than
    // 4096 bytes is cut to that size.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s) const {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        std::string message(4096, '\0');
        const ssize_t n = ::recv(fd_.get(), message.data(), message.size(), 0);
        if (n < 0) return std::nullopt;
        message.resize(static_cast<std::size_t>(n));
        return message;
    }

private:
    UniqueFd fd_;
    std::string name_;
    std::filesystem::path dir_;
};

// Each case gives the counts in statusCounts order: received, bytes, answered, not answered, send
// failures, dropped by host. The line must name all six in that same order, zeros included. The
// last case checks that values beyond 32 bits print whole.
TEST(StatusLine, NamesEveryCounterInFixedOrder) {
    const struct {
        statusCounts counts;
        const char* line;
    } cases[] = {
        {{}, "received 0 (0 B), answered 0, not answered 0, send failures 0, dropped by host 0"},
        {{12, 3456, 11, 1, 0, 0}, "received 12 (3456 B), answered 11, not answered 1, send failures 0, dropped by host 0"},
        {{9'000'000'000, 589'815'000'000'000, 8'999'999'990, 3, 7, 4'294'967'295},
         "received 9000000000 (589815000000000 B), answered 8999999990, not answered 3, send failures 7, dropped by host 4294967295"},
    };
    for (const auto& c : cases) EXPECT_EQ(statusLine(c.counts), c.line);
}

// The notification target is read from the environment once per process, so this is the one
// in-process test of it; the real binary is tested below with each kind of socket name.
TEST(NotifyProtocol, MessagesReachTheNamedSocketAndTheWatchdogIntervalIsRead) {
    // An abstract listener leaves no file behind; the variables set next point the library at it.
    NotifyListener manager(true);
    ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "30000000", 1);
    EXPECT_TRUE(notifying());
    // WATCHDOG_USEC is in microseconds: 30000000 µs is 30 s.
    EXPECT_EQ(watchdogInterval(), std::chrono::microseconds(30'000'000));
    // Each message is checked right after it is sent, since the listener reads its queue in
    // arrival order; every payload is KEY=value text.
    ASSERT_TRUE(notifyStatus("received 1 (5 B)").has_value());
    EXPECT_EQ(manager.receive(), "STATUS=received 1 (5 B)");
    ASSERT_TRUE(notifyWatchdog().has_value());
    EXPECT_EQ(manager.receive(), "WATCHDOG=1");
    ASSERT_TRUE(notifyReady().has_value());
    EXPECT_EQ(manager.receive(), "READY=1");
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
}

TEST(NotifyService, ReadyComesOnceTheStartUpLineIsWritten) {
    // The binary must handle both a filesystem path and an abstract "@" name.
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
        NotifyListener manager(abstract);
        SpawnOptions options;
        // These variables go into the child's copy of the environment only, unlike the setenv
        // calls in the in-process test.
        options.env = {"NOTIFY_SOCKET=" + manager.name(), "WATCHDOG_USEC=20000000"};
        Service service = startService({"-debug"}, options);
        // READY=1 must be the first message, even with WATCHDOG_USEC set.
        EXPECT_EQ(manager.receive(), "READY=1");
        // Both lines were written before the message went out: already waiting in the pipe.
        EXPECT_TRUE(service.process->waitForLine("ramblet started successfully", 200ms));
        EXPECT_TRUE(service.process->waitForLine("Debug logging enabled", 200ms));
        // An echo after READY confirms the service was serving by the time it announced readiness.
        UdpClient client(AF_INET);
        client.sendTo(loopback4(service.port), "after ready");
        const auto reply = client.receive();
        EXPECT_TRUE(reply && reply->payload == "after ready");
    }
}

TEST(NotifyService, AFailedStartSendsNothing) {
    NotifyListener manager(false);
    // Binding the IPv4 wildcard on an ephemeral port keeps that port taken, so the service's own
    // bind to it fails.
    UdpClient holder(loopback4(0, "0.0.0.0"));
    SpawnOptions options;
    options.env = {"NOTIFY_SOCKET=" + manager.name()};
    // runToExit rather than startService, because the process is expected to exit instead of
    // binding.
    const Result r = runToExit({binaryPath(), "-port", std::to_string(portOf(holder.local()))}, options);
    EXPECT_EQ(r.status, 1);
    // Even 300 ms after the exit, no READY=1 or other message may be queued.
    EXPECT_EQ(manager.receive(300ms), std::nullopt);
}

// A socket name that is unusable or names nothing leaves the service as it is without one.
TEST(NotifyService, AnUnreachableOrMalformedSocketDoesNotStopTheService) {
    // The names are a path in a missing directory, a relative path, "@" with nothing after it, and
    // an empty value. Each must be ignored or fail quietly, and the service must still echo.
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

}  // namespace
}  // namespace ramblet::test
