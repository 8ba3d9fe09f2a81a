#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "netaddr.hpp"

namespace ramblet {

// Traffic since start, never reset. Written only by the echo loop, read by the reporter.
struct stats {
    static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::min();

    std::atomic<std::int64_t> packetsReceived{0};
    std::atomic<std::int64_t> bytesReceived{0};
    // Wall-clock time of the latest receive in nanoseconds since the epoch, one atomic unit;
    // `never` until the first datagram.
    std::atomic<std::int64_t> lastReceived{never};
};

extern stats statsData;

inline constexpr std::size_t maxDatagramSize = 65535;

// The listening socket as the loop sees it.
struct EchoSocket {
    int fd = -1;
    Endpoint local;  // as bound, for error descriptions: [::]:9596
    std::uint16_t port = 0;
};

EchoSocket echoSocketFor(int conn);

// Why a datagram from this source port must not be answered, or nullptr: answering port 0,
// another service's port or our own port could start an endless loop between echo services.
const char* refusalReason(std::uint16_t sourcePort, std::uint16_t ownPort);

// Receives one datagram into `buffer`, counts it and answers it, with the debug lines.
void serveNext(const EchoSocket& socket, std::span<std::byte> buffer);

// Buffers and message headers for a batch, set aside once.
struct Batch;
struct BatchDeleter {
    void operator()(Batch* batch) const;
};
using BatchPtr = std::unique_ptr<Batch, BatchDeleter>;
BatchPtr makeBatch();

// Receives what is queued (waiting for the first datagram), counts it and answers it in as
// few sends as the kernel allows. Writes no log line but a receive failure.
void serveBatch(const EchoSocket& socket, Batch& batch);

// Answers datagrams on `conn` for the rest of the process's life.
[[noreturn]] void handleUDP(int conn);

}  // namespace ramblet
