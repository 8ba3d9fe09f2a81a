// SPDX-License-Identifier: MIT
#pragma once
// Runs the real ramblet binary and speaks UDP to it over loopback.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fd.hpp"
#include "netaddr.hpp"

namespace ramblet::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string binaryPath();

// A regular expression for the date and time that start every log line.
inline const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

enum class Stderr { pipe, closed, brokenPipe };

struct SpawnOptions {
    std::vector<std::string> env;  // extra NAME=value entries
    Stderr stderrMode = Stderr::pipe;
    std::vector<std::string> wrapper;  // a command to run the binary under (strace ...)
    std::optional<std::string> argv0;  // the name the program is invoked as
};

// A started process; it is killed by its PID when it goes out of scope.
class Process {
public:
    Process(const std::vector<std::string>& args, const SpawnOptions& options = {});
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    // The next stderr line, or nothing when none comes within the timeout.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = 5s);
    // Reads lines until one contains `needle`; all lines read are kept in lines().
    std::optional<std::string> waitForLine(const std::string& needle, std::chrono::milliseconds timeout = 5s);
    // Lines that arrive within the quiet period.
    std::vector<std::string> drainLines(std::chrono::milliseconds quiet = 300ms);
    const std::vector<std::string>& lines() const { return lines_; }
    std::string stdoutText();  // whatever reached stdout so far
    bool alive();
    // Waits for the exit; the raw wait status, or nothing on timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s);
    void signal(int signo);
    // The UDP port the process (or, under a wrapper, its child) has bound, once it has.
    std::optional<std::uint16_t> boundPort(std::chrono::milliseconds timeout = 5s);
    // The process that really runs ramblet: itself, or the child of a wrapper.
    pid_t servicePid();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool wrapped_ = false;
    UniqueFd err_, out_;
    std::string pending_;
    std::vector<std::string> lines_;
};

struct Result {
    int status = -1;  // exit status, or -1 if it did not exit normally
    std::string err, out;
};

// Runs to completion (bounded), collecting both streams.
Result runToExit(const std::vector<std::string>& args, const SpawnOptions& options = {},
                 std::chrono::milliseconds timeout = 10s);

// A scratch directory below /tmp that goes away with its owner, however a test ends.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The service manager's end of the notification socket: a datagram socket on a path or an
// abstract name ("@..."), as NOTIFY_SOCKET names it.
class NotifyListener {
public:
    explicit NotifyListener(bool abstract);
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;
    ~NotifyListener();
    const std::string& name() const { return name_; }
    // The next message, or nothing within the timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s) const;
    // Fills the listener's queue with `filler` messages until the kernel takes no more, as a
    // manager that stopped reading would leave it. Returns how many went in.
    int fillQueue(const std::string& filler) const;

private:
    UniqueFd fd_;
    std::string name_;
    std::string dir_;
};

// Pauses the service while datagrams queue up; they are served together afterwards.
class Paused {
public:
    explicit Paused(Process& process);
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;
    ~Paused();

private:
    Process& process_;
};

// Starts ramblet on a port the system picks and waits until it has bound it.
struct Service {
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
};
Service startService(std::vector<std::string> extraArgs = {}, SpawnOptions options = {});

// A free UDP port, from a probe socket.
std::uint16_t freePort();

Endpoint loopback4(std::uint16_t port, const char* address = "127.0.0.1");
Endpoint loopback6(std::uint16_t port, const char* address = "::1");

struct Received {
    std::string payload;
    Endpoint from;
};

class UdpClient {
public:
    explicit UdpClient(int family, const Endpoint* bindTo = nullptr);
    explicit UdpClient(const Endpoint& bindTo) : UdpClient(bindTo.family(), &bindTo) {}
    int fd() const { return fd_.get(); }
    Endpoint local() const;
    void sendTo(const Endpoint& to, const std::string& payload) const;
    std::optional<Received> receive(std::chrono::milliseconds timeout = 2s) const;

private:
    UniqueFd fd_;
};

// Turns the calling process into one with a private network namespace whose loopback is up;
// false where the system refuses (no privilege).
bool enterPrivateNetwork();

// Sends `payload` and expects it back whole, from where it went.
void expectEcho(const UdpClient& client, const Endpoint& to, const std::string& payload);

// Sends one UDP datagram over IPv4 with whatever source it names, through a raw socket; false
// where the process may not open one.
bool sendForged(const char* fromAddress, std::uint16_t fromPort, const char* toAddress, std::uint16_t toPort,
                const std::string& payload);

// UDP datagrams this network namespace has sent so far (the kernel's OutDatagrams).
std::int64_t udpDatagramsSent();

// The modes in which the service answers: one datagram at a time with its lines, or in batches.
inline const std::vector<std::vector<std::string>> bothModes = {{}, {"-debug"}};
inline std::string modeName(const std::vector<std::string>& args) { return args.empty() ? "batched" : "debug"; }

// A shell command; its exit status.
int shell(const std::string& command);

// promtool's verdict on a metrics text (its status, and what it said), from a file in `dir`;
// nothing when promtool is not installed (Debian's prometheus package brings it).
std::optional<Result> promtoolCheck(const std::string& metrics, const std::string& dir);

std::string randomBytes(std::size_t size, unsigned seed);

// Whether `fd` has something to read within the timeout.
bool readable(int fd, std::chrono::milliseconds timeout);

// Sends an ICMP error of `type` and `code` to 127.0.0.1 about a datagram from `client` to `echo`
// (both on 127.0.0.1) that carried `quoted`, as much of it as the error quotes; for "fragmentation
// needed" `nextHopMtu` is the MTU it names. False without the right to a raw socket.
bool sendIcmpError(int type, int code, const Endpoint& client, const Endpoint& echo, const std::string& quoted,
                   std::uint16_t nextHopMtu = 0);

}  // namespace ramblet::test
