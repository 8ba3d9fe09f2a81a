// SPDX-License-Identifier: MIT
// Load generator for UDP echo services. Checks every reply's bytes and sender, spins instead of
// sleeping while it waits, and reads the server's CPU time from /proc.
//
//   loadgen throughput PORT PID SENDERS SIZE INFLIGHT SECONDS GSO   (GSO: datagrams per send, 1 = off)
//   loadgen loss       PORT PID SIZE BURST ROUNDS
//   loadgen latency    PORT PID SIZE SAMPLES
//
// Prints one line of key=value pairs.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "controlmessages.hpp"
#include "probe.hpp"
#include "segments.hpp"
#include "sockopt.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// The server's time on a CPU so far, in nanoseconds, summed over its threads.
std::uint64_t serverCpuNanos(int pid) {
    // Sums the first field of each thread's schedstat, which is its time on a CPU in nanoseconds,
    // so a multi-threaded server is measured as a whole.
    std::uint64_t total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    // No such process directory gives 0 instead of an error.
    if (!tasks) return 0;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(dir + "/" + entry->d_name + "/schedstat");
        std::uint64_t ns = 0;
        // A thread that exits between readdir and the open just fails the read and adds nothing.
        if (stat >> ns) total += ns;
    }
    ::closedir(tasks);
    return total;
}

// The peak resident set size in KiB, from the VmHWM line; 0 when the file or line is absent.
std::uint64_t peakResidentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// `outstanding` counts datagrams sent and not yet answered, capped by the window in throughput;
// `lastReply` times the 20 ms stall check.
struct Sender {
    int fd = -1;
    std::uint32_t id = 0;
    std::uint64_t nextSeq = 0;
    std::uint64_t outstanding = 0;
    Clock::time_point lastReply;
};

sockaddr_in6 serverAddress(int port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    return a;
}

// Each sender gets its own nonblocking socket bound to loopback with port 0, so the kernel picks a
// distinct port and replies come back to that sender alone. With `coalesce`, UDP_GRO lets the
// kernel hand several replies over as one buffer, which receive splits again.
Sender openSender(std::uint32_t id, bool coalesce) {
    Sender s;
    s.id = id;
    s.fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (s.fd < 0) die("socket");
    ramblet::enlargeBuffers(s.fd, ramblet::burstBufferBytes, ramblet::burstBufferBytes);
    if (coalesce) ramblet::setIntOption(s.fd, IPPROTO_UDP, UDP_GRO, 1);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_loopback;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) die("bind");
    // Starting `lastReply` at now keeps the stall check from firing before anything was sent.
    s.lastReply = Clock::now();
    return s;
}

// Payload: a probe of the sender's stream, as ramblet-ping sends them.
void fillPayload(unsigned char* p, std::size_t size, std::uint32_t id, std::uint64_t seq) {
    if (size < ramblet::probeHeaderSize) {
        std::memset(p, 0, size);  // too short to carry a header: only the length is checked
        return;
    }
    ramblet::stampProbe({p, size}, {id, seq, 0});
}

// Only the length is compared for datagrams shorter than a probe header; longer ones must carry
// this sender's stream and differ from the expected probe in no byte.
bool checkPayload(const unsigned char* p, std::size_t size, std::size_t expectedSize, std::uint32_t id) {
    if (size != expectedSize) return false;
    if (size < ramblet::probeHeaderSize) return true;
    const std::span<const unsigned char> payload(p, size);
    const auto header = ramblet::readProbeHeader(payload);
    return header && header->stream == id && ramblet::differingBytes(payload, *header, expectedSize) == 0;
}

// The most datagrams one sendmmsg or recvmmsg call handles; each slot owns a 65536-byte region of
// the send and receive buffers.
constexpr unsigned slots = 64;

// Shared by every sender: the calls run one after another, so one set of buffers and headers
// serves them all, rewritten on each call.
struct Io {
    std::vector<unsigned char> sendBuffer, receiveBuffer;
    std::vector<mmsghdr> sends, receives;
    std::vector<iovec> sendIov, receiveIov;
    std::vector<sockaddr_in6> from;
    std::vector<std::array<unsigned char, 64>> control;
    sockaddr_in6 server;
    std::size_t size;
    unsigned gso;

    Io(int port, std::size_t datagramSize, unsigned gsoSegments)
        : sendBuffer(slots * 65536), receiveBuffer(slots * 65536), sends(slots), receives(slots), sendIov(slots),
          receiveIov(slots), from(slots), control(slots), server(serverAddress(port)), size(datagramSize),
          gso(gsoSegments) {}

    // Sends up to `count` datagrams; returns how many went.
    std::uint64_t send(Sender& s, std::uint64_t count) {
        // `size > 0` keeps sendCoalesced from dividing by zero.
        if (gso > 1 && size > 0) return sendCoalesced(s, count);
        const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(count, slots));
        for (unsigned i = 0; i < n; ++i) {
            unsigned char* p = sendBuffer.data() + i * 65536;
            fillPayload(p, size, s.id, s.nextSeq + i);
            sendIov[i] = {p, size};
            sends[i].msg_hdr = {};
            sends[i].msg_hdr.msg_name = &server;
            sends[i].msg_hdr.msg_namelen = sizeof server;
            sends[i].msg_hdr.msg_iov = &sendIov[i];
            sends[i].msg_hdr.msg_iovlen = 1;
        }
        // A nonblocking sendmmsg may send fewer than n. nextSeq advances only by what went, so
        // unsent sequence numbers are stamped again next call.
        const int sent = ::sendmmsg(s.fd, sends.data(), n, 0);
        if (sent <= 0) return 0;
        s.nextSeq += static_cast<unsigned>(sent);
        return static_cast<unsigned>(sent);
    }

    std::uint64_t sendCoalesced(Sender& s, std::uint64_t count) {
        // Caps the batch so the whole buffer stays under 65000 bytes. For example, size 1200, gso
        // 64 and count 100 give min(100, 64, 54) = 54, one send of 64800 bytes. A size above 65000
        // makes n 0 and nothing is sent.
        const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>({count, gso, 65000 / size}));
        if (n == 0) return 0;
        // Payloads sit back to back, not at 64 KiB offsets, because one iovec carries them all.
        for (unsigned i = 0; i < n; ++i) fillPayload(sendBuffer.data() + i * size, size, s.id, s.nextSeq + i);
        iovec iov{sendBuffer.data(), n * size};
        alignas(cmsghdr) std::byte cbuf[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr m{};
        m.msg_name = &server;
        m.msg_namelen = sizeof server;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        // With UDP_SEGMENT the kernel cuts the buffer into datagrams of `size` bytes, one probe
        // each; a lone datagram needs no segmentation.
        if (n > 1) {
            const auto segment = static_cast<std::uint16_t>(size);
            std::size_t used = 0;
            ramblet::appendControlMessage(cbuf, used, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment);
            m.msg_control = cbuf;
            m.msg_controllen = used;
        }
        // The batch counts all or nothing: a failed sendmsg sends none and leaves nextSeq alone.
        if (::sendmsg(s.fd, &m, 0) < 0) return 0;
        s.nextSeq += n;
        return n;
    }

    // Takes what has arrived; returns the number of datagrams, counting wrong ones in `bad`.
    std::uint64_t receive(Sender& s, std::uint64_t& bad) {
        // Every header is rebuilt on each call because recvmmsg overwrites msg_namelen and
        // msg_controllen.
        for (unsigned i = 0; i < slots; ++i) {
            receiveIov[i] = {receiveBuffer.data() + i * 65536, 65536};
            receives[i].msg_hdr = {};
            receives[i].msg_hdr.msg_name = &from[i];
            receives[i].msg_hdr.msg_namelen = sizeof from[i];
            receives[i].msg_hdr.msg_iov = &receiveIov[i];
            receives[i].msg_hdr.msg_iovlen = 1;
            receives[i].msg_hdr.msg_control = control[i].data();
            receives[i].msg_hdr.msg_controllen = control[i].size();
        }
        // MSG_DONTWAIT keeps the spin loops spinning: an empty queue and an error both return 0.
        const int got = ::recvmmsg(s.fd, receives.data(), slots, MSG_DONTWAIT, nullptr);
        if (got <= 0) return 0;
        std::uint64_t datagrams = 0;
        for (int i = 0; i < got; ++i) {
            // A datagram from any other address or port still counts as received, but as bad.
            const bool fromServer = from[i].sin6_port == server.sin6_port &&
                                    std::memcmp(&from[i].sin6_addr, &server.sin6_addr, sizeof server.sin6_addr) == 0;
            std::size_t segment = 0;
            // `segment` stays 0 unless the kernel coalesced replies and reported their segment
            // size in a UDP_GRO message.
            ramblet::forEachControlMessage(receives[i].msg_hdr, [&](const ramblet::ControlMessage& c) {
                if (c.level != IPPROTO_UDP || c.type != UDP_GRO) return;
                if (const auto value = ramblet::valueOf<int>(c); value && *value > 0) segment = static_cast<std::size_t>(*value);
            });
            const unsigned char* p = receiveBuffer.data() + i * 65536;
            // Each piece of a coalesced buffer is checked and counted as its own reply.
            ramblet::forEachSegment(receives[i].msg_len, segment, [&](std::size_t offset, std::size_t piece) {
                if (!fromServer || !checkPayload(p + offset, piece, size, s.id)) ++bad;
                ++datagrams;
            });
        }
        return datagrams;
    }
};

int throughput(int port, int pid, unsigned senders, std::size_t size, std::uint64_t inflight, double seconds,
               unsigned gso) {
    Io io(port, size, gso);
    std::vector<Sender> all;
    for (unsigned i = 0; i < senders; ++i) all.push_back(openSender(i + 1, gso > 1));
    // The in-flight total is split evenly with a floor of 1: INFLIGHT 256 over 3 senders gives 85
    // each, and 2 over 4 gives 0, raised to 1.
    const std::uint64_t window = std::max<std::uint64_t>(1, inflight / senders);
    std::uint64_t replies = 0, bad = 0, sent = 0, stalls = 0;

    // Warm up, then measure.
    for (int phase = 0; phase < 2; ++phase) {
        // Phase 0 is a 0.3 s warm-up whose rates are not printed. `bad`, `stalls` and `sent` are
        // declared outside the loop, so they add up over both phases.
        const auto span = std::chrono::duration<double>(phase == 0 ? 0.3 : seconds);
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(span);
        const std::uint64_t cpuBefore = serverCpuNanos(pid);
        std::uint64_t phaseReplies = 0;
        // Spins without sleeping, rereading the clock on each pass.
        for (auto now = start; now < end; now = Clock::now()) {
            for (Sender& s : all) {
                if (s.outstanding < window) {
                    const std::uint64_t n = io.send(s, window - s.outstanding);
                    s.outstanding += n;
                    sent += n;
                }
                const std::uint64_t got = io.receive(s, bad);
                if (got) {
                    // The min keeps extra replies, such as late ones after a stall reset, from
                    // wrapping `outstanding` below zero.
                    s.outstanding -= std::min(got, s.outstanding);
                    phaseReplies += got;
                    s.lastReply = now;
                } else if (s.outstanding && now - s.lastReply > std::chrono::milliseconds(20)) {
                    s.outstanding = 0;  // lost: start the window afresh
                    s.lastReply = now;
                    ++stalls;
                }
            }
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const std::uint64_t cpu = serverCpuNanos(pid) - cpuBefore;
        if (phase == 1) {
            replies = phaseReplies;
            // cpu_ns_per_reply is the server's CPU time over the phase divided by its replies: 2e9
            // ns over 1e6 replies prints 2000.0.
            std::printf("replies_per_s=%.0f cpu_ns_per_reply=%.1f bad=%llu stalls=%llu peak_kib=%llu\n",
                        static_cast<double>(replies) / elapsed,
                        replies ? static_cast<double>(cpu) / static_cast<double>(replies) : 0.0,
                        static_cast<unsigned long long>(bad), static_cast<unsigned long long>(stalls),
                        static_cast<unsigned long long>(peakResidentKiB(pid)));
        }
        // Drain what is still in flight before the next phase.
        const auto drainEnd = Clock::now() + std::chrono::milliseconds(50);
        // Drains for 50 ms so replies still in flight are not counted in the next phase; wrong
        // ones still add to `bad`.
        while (Clock::now() < drainEnd)
            for (Sender& s : all) io.receive(s, bad);
        for (Sender& s : all) s.outstanding = 0;
    }
    // Any bad datagram in either phase makes the exit status 1.
    return bad ? 1 : 0;
}

// Each round sends a whole burst without waiting, then collects replies until 100 ms pass with
// none.
int loss(int port, int pid, std::size_t size, std::uint64_t burst, int rounds) {
    Io io(port, size, 1);
    Sender s = openSender(1, false);
    std::uint64_t sent = 0, received = 0, bad = 0;
    for (int r = 0; r < rounds; ++r) {
        std::uint64_t roundSent = 0;
        while (roundSent < burst) roundSent += io.send(s, burst - roundSent);
        sent += roundSent;
        auto last = Clock::now();
        // `last` moves with each arrival, so a round ends 100 ms after its last reply.
        while (Clock::now() - last < std::chrono::milliseconds(100)) {
            if (const std::uint64_t got = io.receive(s, bad)) {
                received += got;
                last = Clock::now();
            }
        }
    }
    // The min keeps loss at zero or above when more datagrams arrive than were sent.
    std::printf("sent=%llu received=%llu loss_pct=%.3f bad=%llu peak_kib=%llu\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(received),
                100.0 * static_cast<double>(sent - std::min(sent, received)) / static_cast<double>(sent),
                static_cast<unsigned long long>(bad), static_cast<unsigned long long>(peakResidentKiB(pid)));
    return bad ? 1 : 0;
}

int latency(int port, int pid, std::size_t size, int samples) {
    Io io(port, size, 1);
    Sender s = openSender(1, false);
    std::vector<double> rtts;
    std::uint64_t bad = 0, lost = 0;
    // The 2000 iterations with negative i warm the path: their round trips are dropped, but their
    // losses still count in `lost`.
    for (int i = -2000; i < samples; ++i) {
        const auto start = Clock::now();
        // A probe that could not be sent is skipped and is not counted as lost.
        if (io.send(s, 1) != 1) continue;
        std::uint64_t got = 0;
        while (!(got = io.receive(s, bad)))
            if (Clock::now() - start > std::chrono::milliseconds(100)) break;
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        if (!got) ++lost;
        if (got && i >= 0) rtts.push_back(ns);
    }
    std::sort(rtts.begin(), rtts.end());
    // Picks the sample at q·(n−1), truncated: with 1000 samples, p99 takes index 989.
    const auto at = [&](double q) { return rtts.empty() ? 0.0 : rtts[static_cast<std::size_t>(q * static_cast<double>(rtts.size() - 1))]; };
    std::printf("p50_ns=%.0f p99_ns=%.0f p999_ns=%.0f lost=%llu bad=%llu\n", at(0.5), at(0.99), at(0.999),
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(bad));
    (void)pid;
    return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv, argv + argc);
    // Each mode needs its exact argument count; a non-numeric argument makes std::stoi and its kin
    // throw and end the program.
    if (a.size() == 9 && a[1] == "throughput")
        return throughput(std::stoi(a[2]), std::stoi(a[3]), static_cast<unsigned>(std::stoul(a[4])), std::stoul(a[5]),
                          std::stoull(a[6]), std::stod(a[7]), static_cast<unsigned>(std::stoul(a[8])));
    if (a.size() == 7 && a[1] == "loss")
        return loss(std::stoi(a[2]), std::stoi(a[3]), std::stoul(a[4]), std::stoull(a[5]), std::stoi(a[6]));
    if (a.size() == 6 && a[1] == "latency")
        return latency(std::stoi(a[2]), std::stoi(a[3]), std::stoul(a[4]), std::stoi(a[5]));
    std::fprintf(stderr,
                 "usage: loadgen throughput PORT PID SENDERS SIZE INFLIGHT SECONDS GSO\n"
                 "       loadgen loss PORT PID SIZE BURST ROUNDS\n"
                 "       loadgen latency PORT PID SIZE SAMPLES\n");
    // Exit status 2 marks a usage error.
    return 2;
}
