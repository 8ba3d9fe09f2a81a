// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>


// The parent's environment, copied into each child's envp by Process.
extern char** environ;

namespace ramblet::test {

// The binary under test, from the RAMBLET_BINARY macro.
std::string binaryPath() { return RAMBLET_BINARY; }

namespace {

// Reads errno when it is called, so it must come straight after the failing call, before anything
// else can change errno.
[[noreturn]] void failSystem(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Both ends are close-on-exec. The child therefore gets only the ends dup2'd onto its stdout and
// stderr, which dup2 leaves without the flag.
std::pair<UniqueFd, UniqueFd> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) failSystem("pipe2");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Meant for a non-blocking fd. read returns -1 with EAGAIN once the pipe is empty, and 0 at EOF;
// either ends the loop, so this returns only what is there now.
std::string readAvailable(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// The pointers alias each string's buffer, so `strings` must outlive the result unchanged; the
// trailing nullptr is the terminator that argv and envp need.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Spawns args, prefixed by any wrapper command, with stdout and stderr on pipes and the inherited
// environment plus overrides. The write ends close in the parent when this constructor returns, so
// the read ends see EOF once the child side has closed its copies.
Process::Process(const std::vector<std::string>& args, const SpawnOptions& options) {
    auto [errRead, errWrite] = makePipe();
    auto [outRead, outWrite] = makePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    // Stderr::closed leaves the child with no fd 2, and its stderr pipe is never written.
    if (options.stderrMode == Stderr::closed)
        posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    else
        posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);

    // With a wrapper such as strace, argv is the wrapper's command followed by the service's, and
    // pid_ becomes the wrapper's pid.
    std::vector<std::string> argv = options.wrapper;
    wrapped_ = !options.wrapper.empty();
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Each override "NAME=value" first removes inherited entries starting with "NAME=", so it
    // replaces rather than duplicates. An entry with no '=' gives npos + 1 == 0, an empty prefix,
    // which removes every inherited variable before the entry is added.
    for (const auto& extra : options.env) {
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(extra);
    }
    // The real program path is kept apart, so posix_spawnp still finds it when argv0 shows the
    // child a different argv[0].
    const std::string program = argv[0];
    if (options.argv0) argv[0] = *options.argv0;
    auto argvC = cStrings(argv);
    auto envC = cStrings(env);
    const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argvC.data(), envC.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno, so the number is copied into
    // errno for failSystem.
    if (rc != 0) {
        errno = rc;
        failSystem("posix_spawn " + argv[0]);
    }
    // Closing the only read end makes the child's writes to stderr fail with a broken pipe; err_
    // is then empty and nextLine returns nullopt at once.
    if (options.stderrMode == Stderr::brokenPipe) errRead.reset();
    err_ = std::move(errRead);
    out_ = std::move(outRead);
    // Non-blocking, so readAvailable returns on an empty pipe; nextLine polls before each read.
    if (err_) ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
}

// An unreaped child is killed and reaped here. With a wrapper, the service found by servicePid is
// the wrapper's child, not this process's, so it is sent its own SIGKILL; killing the wrapper does
// not signal it.
Process::~Process() {
    if (!reaped_) {
        if (wrapped_) {
            const pid_t inner = servicePid();
            if (inner != pid_) ::kill(inner, SIGKILL);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Returns the next complete stderr line, waiting up to timeout for more bytes. pending_ keeps a
// partial line's bytes between calls, and each returned line is also appended to lines_. nullopt
// means the deadline passed, or stderr hit EOF with nothing left.
std::optional<std::string> Process::nextLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            lines_.push_back(line);
            return line;
        }
        if (!err_) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (!readable(err_.get(), left)) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(err_.get(), chunk, sizeof chunk);
        // On EOF a partial last line gets a newline so the next pass returns it; err_ is reset so
        // later calls stop once pending_ is empty.
        if (n == 0) {
            err_.reset();
            if (!pending_.empty()) pending_ += '\n';
            continue;
        }
        // A read error (n < 0) is not fatal: the loop polls again until the deadline.
        if (n > 0) pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Reads and drops lines until one contains needle; nextLine still records the dropped lines. One
// deadline covers the whole search, so timeout bounds the total wait, not each line.
std::optional<std::string> Process::waitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto line = nextLine(left);
        if (!line) return std::nullopt;
        if (line->find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
}

// Collects lines until none arrives for `quiet` or stderr ends, so the call lasts at least `quiet`
// after the last line.
std::vector<std::string> Process::drainLines(std::chrono::milliseconds quiet) {
    std::vector<std::string> got;
    while (auto line = nextLine(quiet)) got.push_back(*line);
    return got;
}

// Only what stdout holds right now, without waiting.
std::string Process::stdoutText() { return readAvailable(out_.get()); }

// A non-blocking waitpid that reaps the child once it has exited, which also stops the destructor
// from killing it. With a wrapper this watches the wrapper, not the service.
bool Process::alive() {
    if (reaped_) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

// Polls every 10 ms and returns the raw wait status for WIFEXITED and related macros; the child is
// reaped on success.
std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return status;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// With a wrapper, the signal goes to the service rather than the wrapper.
void Process::signal(int signo) { ::kill(servicePid(), signo); }

// Reads the first pid in the wrapper's children list under /proc. Until the wrapper has started
// its child, or if the list cannot be read, this returns pid_ itself.
pid_t Process::servicePid() {
    if (!wrapped_) return pid_;
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t child = 0;
    if (children >> child) return child;
    return pid_;
}

namespace {

// The local port of the UDP socket with this inode, if it is bound to the wildcard address,
// from /proc/PID/net/udp6 and udp.
std::optional<std::uint16_t> portOfInode(pid_t pid, const std::string& inode) {
    // After the header line, each row's columns are slot, local address, remote address, state and
    // so on, with the inode tenth. local is hex address, ":" and hex port, e.g. "00000000:1F90" is
    // the IPv4 wildcard on port 8080.
    for (const char* table : {"udp6", "udp"}) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(file, line);
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
            // Only the wildcard socket counts: start-up probes bind loopback addresses briefly.
            const auto colon = local.find(':');
            // True when the first non-'0' character is the colon, i.e. the address part is all
            // zeros: 8 digits in udp, 32 in udp6.
            const bool wildcard = local.find_first_not_of('0') == colon;
            if (node == inode && wildcard)
                return static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    return std::nullopt;
}

}  // namespace

// Polls every 10 ms until the service holds a wildcard UDP socket on a nonzero port, found by
// scanning its /proc fd links for "socket:[inode]". When wrapped, the service is the wrapper's
// child. Gives up early if the spawned process exits.
std::optional<std::uint16_t> Process::boundPort(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && alive()) {
        const pid_t target = servicePid();
        // When wrapped, servicePid returns pid_ until the child exists; the wrapper's own fds are
        // not scanned.
        if (target != pid_ || !wrapped_) {
            const std::string fdDir = "/proc/" + std::to_string(target) + "/fd";
            if (DIR* dir = ::opendir(fdDir.c_str())) {
                std::optional<std::uint16_t> found;
                while (dirent* entry = ::readdir(dir)) {
                    char link[256];
                    const auto path = fdDir + "/" + entry->d_name;
                    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
                    if (n <= 0) continue;
                    const std::string linkTarget(link, static_cast<std::size_t>(n));
                    if (!linkTarget.starts_with("socket:[")) continue;
                    // "socket:[12345]" has 14 characters; substr(8, 14 - 9) yields "12345",
                    // dropping the prefix and the closing bracket.
                    found = portOfInode(target, linkTarget.substr(8, linkTarget.size() - 9));
                    // Port 0 means the socket is not bound yet, so the scan goes on.
                    if (found && *found != 0) break;
                    found.reset();
                }
                ::closedir(dir);
                if (found) return found;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// Runs a process to completion, collecting stderr line by line while it runs so a full pipe cannot
// block the child. Afterwards it takes the remaining lines until 100 ms pass with none, then
// stdout. status is set only for a normal exit within timeout; otherwise it keeps Result's
// default.
Result runToExit(const std::vector<std::string>& args, const SpawnOptions& options, std::chrono::milliseconds timeout) {
    Process process(args, options);
    Result result;
    const auto deadline = Clock::now() + timeout;
    std::optional<int> status;
    while (!status && Clock::now() < deadline) {
        if (auto line = process.nextLine(50ms)) result.err += *line + "\n";
        status = process.waitExit(0ms);
        if (!status) status = process.waitExit(20ms);
    }
    while (auto line = process.nextLine(100ms)) result.err += *line + "\n";
    result.out = process.stdoutText();
    if (status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
    return result;
}

// The service is asked for port 0 so the kernel picks a free one, and boundPort reads the real
// port back from /proc. Throws if none appears within boundPort's default timeout or the process
// exits first.
Service startService(std::vector<std::string> extraArgs, SpawnOptions options) {
    std::vector<std::string> args{binaryPath(), "-port=0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    Service service;
    service.process = std::make_unique<Process>(args, options);
    const auto port = service.process->boundPort();
    if (!port) throw std::runtime_error("ramblet did not bind a port");
    service.port = *port;
    return service;
}

// Binds a dual-stack IPv6 socket (V6ONLY off) to port 0 and reports the port the kernel chose; the
// socket closes on return, leaving the port unbound.
std::uint16_t freePort() {
    const UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM, 0));
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    Endpoint any = ipv6Endpoint(in6addr_any, 0);
    if (::bind(fd.get(), any.raw(), any.length) != 0) failSystem("bind probe");
    Endpoint bound;
    bound.length = sizeof bound.storage;
    ::getsockname(fd.get(), bound.raw(), &bound.length);
    return portOf(bound);
}

Endpoint loopback4(std::uint16_t port, const char* address) {
    in_addr a{};
    ::inet_pton(AF_INET, address, &a);
    return ipv4Endpoint(a, port);
}

// Same for IPv6 text such as "::1" or "fd00:5::7".
Endpoint loopback6(std::uint16_t port, const char* address) {
    in6_addr a{};
    ::inet_pton(AF_INET6, address, &a);
    return ipv6Endpoint(a, port);
}

// A UDP socket bound at construction, to bindTo or else to the family's wildcard address on an
// ephemeral port. Throws if socket or bind fails.
UdpClient::UdpClient(int family, const Endpoint* bindTo) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (!fd_) failSystem("socket");
    // Asks for a 4 MiB (4 << 20 bytes) receive buffer; the kernel may cap the size.
    int size = 4 << 20;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Bound at once, so that its port is known before the first send.
    const Endpoint any = family == AF_INET ? ipv4Endpoint({htonl(INADDR_ANY)}, 0) : ipv6Endpoint(in6addr_any, 0);
    if (!bindTo) bindTo = &any;
    if (::bind(fd_.get(), bindTo->raw(), bindTo->length) != 0) failSystem("bind " + endpointText(*bindTo));
}

// The bound address with the port the kernel chose, e.g. for naming this client in a firewall
// rule.
Endpoint UdpClient::local() const {
    Endpoint e;
    e.length = sizeof e.storage;
    ::getsockname(fd_.get(), e.raw(), &e.length);
    return e;
}

// Throws unless the whole payload went out as one datagram.
void UdpClient::sendTo(const Endpoint& to, const std::string& payload) const {
    if (::sendto(fd_.get(), payload.data(), payload.size(), 0, to.raw(), to.length) != static_cast<ssize_t>(payload.size()))
        failSystem("sendto " + endpointText(to));
}

// Waits up to timeout for one datagram and returns it with its sender. MSG_DONTWAIT makes a wakeup
// with nothing to read return nullopt rather than block. The 65536-byte buffer holds any UDP
// payload.
std::optional<Received> UdpClient::receive(std::chrono::milliseconds timeout) const {
    if (!readable(fd_.get(), timeout)) return std::nullopt;
    Received got;
    got.payload.resize(65536);
    got.from.length = sizeof got.from.storage;
    const ssize_t n = ::recvfrom(fd_.get(), got.payload.data(), got.payload.size(), MSG_DONTWAIT, got.from.raw(),
                                 &got.from.length);
    if (n < 0) return std::nullopt;
    got.payload.resize(static_cast<std::size_t>(n));
    return got;
}

// Moves the calling thread, and every process it spawns afterwards, into a fresh network namespace
// for good. Its loopback starts down, so it is brought up. Returns false without the privilege to
// unshare.
bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return shell("ip link set lo up") == 0;
}

// Runs through /bin/sh and returns the exit code, or -1 if the shell did not exit normally.
int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same seed always gives the same bytes; each byte is the low 8 bits of one mt19937 draw.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    return bytes;
}

// Stops the service, not a wrapper, with SIGSTOP for this object's lifetime. kill returns before
// the stop takes hold, so the 20 ms sleep gives it time. The destructor resumes the service with
// SIGCONT.
Paused::Paused(Process& process) : process_(process) {
    process_.signal(SIGSTOP);
    std::this_thread::sleep_for(20ms);
}

Paused::~Paused() { process_.signal(SIGCONT); }

// mkdtemp replaces XXXXXX in place with a unique suffix and creates the directory.
TempDir::TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// Errors are ignored, so the destructor never throws.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// The name is unique from pid and counter. A leading "@" marks an abstract name, stored with a NUL
// first byte and bound with a length that ends at the name's last byte.
NotifyListener::NotifyListener(bool abstract) {
    static int count = 0;
    const std::string unique = "ramblet-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    if (abstract) {
        name_ = "@" + unique;
    } else {
        dir_ = (std::filesystem::temp_directory_path() / unique).string();
        std::filesystem::create_directory(dir_);
        name_ = dir_ + "/notify";
    }
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (abstract) address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        ADD_FAILURE() << "bind " << name_ << ": " << std::strerror(errno);
}

// Floods the listener from a non-blocking socket until sendto fails, which happens once the
// receive queue is full, or until 100000 sends; returns the count sent. For a path the length
// includes the terminating NUL from the zeroed address, while an abstract name is exactly its
// bytes.
int NotifyListener::fillQueue(const std::string& filler) const {
    const UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (name_[0] == '@' ? 0 : 1));
    int sent = 0;
    while (sent < 100'000 && ::sendto(sender.get(), filler.data(), filler.size(), 0, reinterpret_cast<sockaddr*>(&address), length) >= 0)
        ++sent;
    return sent;
}

NotifyListener::~NotifyListener() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

// One datagram per call, nullopt on timeout or error, cut at 4096 bytes.
std::optional<std::string> NotifyListener::receive(std::chrono::milliseconds timeout) const {
    if (!readable(fd_.get(), timeout)) return std::nullopt;
    std::string message(4096, '\0');
    const ssize_t n = ::recv(fd_.get(), message.data(), message.size(), 0);
    if (n < 0) return std::nullopt;
    message.resize(static_cast<std::size_t>(n));
    return message;
}

// Sends payload and checks the echo. ASSERT_TRUE returns from this function only, so the calling
// test goes on. The last check compares the reply's source with the datagram's destination address
// and port.
void expectEcho(const UdpClient& client, const Endpoint& to, const std::string& payload) {
    client.sendTo(to, payload);
    const auto reply = client.receive();
    ASSERT_TRUE(reply) << "no reply from " << endpointText(to) << " to " << payload.size() << " bytes";
    EXPECT_EQ(reply->payload.size(), payload.size());
    EXPECT_TRUE(reply->payload == payload) << "payload changed";
    EXPECT_EQ(endpointText(reply->from), endpointText(to)) << "reply must come from where the datagram went";
}

// Sends a UDP datagram with any source address and port through a raw socket; returns false when
// the raw socket cannot be opened.
bool sendForged(const char* fromAddress, std::uint16_t fromPort, const char* toAddress, std::uint16_t toPort,
                const std::string& payload) {
    const UniqueFd raw(::socket(AF_INET, SOCK_RAW, IPPROTO_RAW));  // IPPROTO_RAW: we write the IP header
    if (!raw) return false;
    // Fields left zero are for the kernel: with IPPROTO_RAW, Linux fills in total length and
    // header checksum, and the id when it is zero. ihl counts 32-bit words, so a 20-byte header
    // gives 5.
    iphdr ip{};
    ip.version = 4;
    ip.ihl = sizeof ip / 4;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ::inet_pton(AF_INET, fromAddress, &ip.saddr);
    ::inet_pton(AF_INET, toAddress, &ip.daddr);
    udphdr udp{};
    udp.source = htons(fromPort);
    udp.dest = htons(toPort);
    // The UDP length covers header and payload, e.g. 8 + 5 = 13 for a 5-byte payload.
    udp.len = htons(static_cast<std::uint16_t>(sizeof udp + payload.size()));
    udp.check = 0;  // no checksum, allowed over IPv4
    std::string packet(reinterpret_cast<const char*>(&ip), sizeof ip);
    packet.append(reinterpret_cast<const char*>(&udp), sizeof udp);
    packet += payload;
    const Endpoint to = loopback4(toPort, toAddress);
    return ::sendto(raw.get(), packet.data(), packet.size(), 0, to.raw(), to.length) == static_cast<ssize_t>(packet.size());
}

// /proc/net/snmp has one pair of lines per protocol, names then values. The "Udp:" pair, not
// "UdpLite:", is scanned in step for OutDatagrams. Returns -1 if the file or counter is absent.
std::int64_t udpDatagramsSent() {
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header) && std::getline(snmp, values)) {
        if (header.rfind("Udp:", 0) != 0) continue;
        std::istringstream names(header), numbers(values);
        std::string name, number;
        while (names >> name && numbers >> number)
            if (name == "OutDatagrams") return std::stoll(number);
    }
    return -1;
}

// Also true when poll reports hang-up or error, since any event counts; a zero timeout checks once
// without waiting.
bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// The internet checksum of `bytes`.
namespace {

// Sums the bytes as big-endian 16-bit words, padding an odd last byte with a zero low byte, then
// folds carries back in and complements. E.g. bytes 00 01 ff ff: sum 0x10000, folded to 0x0001,
// complemented to 0xfffe. htons puts the result in network order for copying straight into a
// header.
std::uint16_t internetChecksum(const std::string& bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        sum += static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]));
    if (bytes.size() % 2) sum += static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.back()) << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<std::uint16_t>(~sum));
}

}  // namespace

// Sends an ICMP error of the given type and code through a raw ICMP socket, which adds the outer
// IP header itself. The body quotes a loopback UDP datagram from client's port to echo's port with
// `quoted` as payload. nextHopMtu fills the field that fragmentation-needed messages carry.
bool sendIcmpError(int type, int code, const Endpoint& client, const Endpoint& echo, const std::string& quoted,
                   std::uint16_t nextHopMtu) {
    const UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!raw) return false;
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    // The protocol and lengths describe the quoted datagram as it left the client; its IP checksum
    // stays zero.
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(static_cast<std::uint16_t>(sizeof(iphdr) + sizeof(udphdr) + quoted.size()));
    ip.saddr = htonl(INADDR_LOOPBACK);
    ip.daddr = htonl(INADDR_LOOPBACK);
    udphdr udp{};
    udp.source = htons(portOf(client));
    udp.dest = htons(portOf(echo));
    udp.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + quoted.size()));
    icmphdr icmp{};
    icmp.type = static_cast<std::uint8_t>(type);
    icmp.code = static_cast<std::uint8_t>(code);
    icmp.un.frag.mtu = htons(nextHopMtu);
    std::string message(reinterpret_cast<const char*>(&icmp), sizeof icmp);
    message.append(reinterpret_cast<const char*>(&ip), sizeof ip);
    message.append(reinterpret_cast<const char*>(&udp), sizeof udp);
    message += quoted;
    // The ICMP checksum covers the whole message and is computed while its field is still zero
    // from icmp{}, then written into place.
    const std::uint16_t checksum = internetChecksum(message);
    std::memcpy(message.data() + offsetof(icmphdr, checksum), &checksum, sizeof checksum);
    const Endpoint to = loopback4(0);
    return ::sendto(raw.get(), message.data(), message.size(), 0, to.raw(), to.length) ==
           static_cast<ssize_t>(message.size());
}

// Looks for an executable promtool in PATH as a shell would: an empty entry means the current
// directory, and "/usr/bin:/bin" is used when PATH is unset. nullopt means none was found.
// Otherwise the metrics text is written to dir/metrics.txt and checked.
std::optional<Result> promtoolCheck(const std::string& metrics, const std::string& dir) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "/usr/bin:/bin");
    std::optional<std::string> promtool;
    for (std::string directory; !promtool && std::getline(directories, directory, ':');) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/promtool";
        if (::access(candidate.c_str(), X_OK) == 0) promtool = candidate;
    }
    if (!promtool) return std::nullopt;
    const std::string file = dir + "/metrics.txt";
    std::ofstream(file, std::ios::trunc) << metrics;
    // The paths go in as $0 and $1 rather than into the command text, so spaces or quotes in them
    // need no escaping. exec makes promtool's exit status the result's.
    return runToExit({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", *promtool, file}, {}, std::chrono::seconds(30));
}

}  // namespace ramblet::test
