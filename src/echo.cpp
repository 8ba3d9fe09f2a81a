#include "echo.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "log.hpp"
#include "udpsocket.hpp"

namespace ramblet {

stats statsData;

namespace {

// The local address a reply leaves from; AF_UNSPEC leaves the choice to the system.
struct ReplySource {
    int family = AF_UNSPEC;
    in_addr v4{};
    in6_addr v6{};
};

constexpr std::size_t controlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

in6_addr mapped(in_addr v4) {
    in6_addr v6{};
    v6.s6_addr[10] = v6.s6_addr[11] = 0xff;
    std::memcpy(v6.s6_addr + 12, &v4, sizeof v4);
    return v6;
}

// The address the datagram was sent to, as a reply source. For IPv4 the kernel's "specific
// destination" already stands in for a broadcast or multicast destination, which can't be a
// source; for IPv6 a multicast destination leaves the choice to the system.
ReplySource replySourceOf(const msghdr& message, int socketFamily) {
    ReplySource source;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            if (info.ipi_spec_dst.s_addr == htonl(INADDR_ANY)) return {};
            if (socketFamily == AF_INET6) return {AF_INET6, {}, mapped(info.ipi_spec_dst)};
            return {AF_INET, info.ipi_spec_dst, {}};
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            if (!IN6_IS_ADDR_MULTICAST(&info.ipi6_addr) && !isIPv4Mapped(info.ipi6_addr))
                source = {AF_INET6, {}, info.ipi6_addr};
        }
    }
    return source;
}

// Appends one control message; `used` grows by its aligned size.
void appendControl(std::byte* control, std::size_t& used, int level, int type, const void* data, std::size_t size) {
    auto* header = reinterpret_cast<cmsghdr*>(control + used);
    header->cmsg_level = level;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(header), data, size);
    used += CMSG_SPACE(size);
}

// Writes the reply's source address and, for a run of datagrams sent as one, their segment
// size into `control`; returns the length used.
std::size_t writeSendControl(std::byte* control, const ReplySource& source, std::uint16_t segmentSize = 0) {
    std::size_t used = 0;
    if (source.family == AF_INET6) {
        in6_pktinfo info{};
        info.ipi6_addr = source.v6;
        appendControl(control, used, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    } else if (source.family == AF_INET) {
        in_pktinfo info{};
        info.ipi_spec_dst = source.v4;
        appendControl(control, used, IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    }
    if (segmentSize) appendControl(control, used, IPPROTO_UDP, UDP_SEGMENT, &segmentSize, sizeof segmentSize);
    return used;
}

std::int64_t wallClockNanos() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void countReceived(std::int64_t packets, std::int64_t bytes) {
    statsData.packetsReceived.fetch_add(packets, std::memory_order_relaxed);
    statsData.bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
    statsData.lastReceived.store(wallClockNanos(), std::memory_order_relaxed);
}

// Logs the failure in errno, at info level so that it is always seen.
void logReceiveFailure(const EchoSocket& socket) {
    if (errno == EINTR) return;  // not a failure: the wait was only interrupted
    infoLog("Error reading from UDP: %v", OpError{"read", socket.local, std::nullopt, "recvfrom", errno});
}

}  // namespace

EchoSocket echoSocketFor(int conn) {
    EchoSocket socket;
    socket.fd = conn;
    socket.local.length = sizeof socket.local.storage;
    if (::getsockname(conn, socket.local.raw(), &socket.local.length) != 0) socket.local.length = 0;
    socket.port = portOf(socket.local);
    return socket;
}

const char* refusalReason(std::uint16_t sourcePort, std::uint16_t ownPort) {
    if (sourcePort == 0) return "source port 0 cannot be answered";
    if (sourcePort < 1024) return "source ports below 1024 belong to services that may answer back";
    if (sourcePort == ownPort) return "source port is this service's own port";
    return nullptr;
}

void serveNext(const EchoSocket& socket, std::span<std::byte> buffer) {
    Endpoint peer;
    alignas(cmsghdr) std::byte control[controlSize];
    iovec payload{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = peer.raw();
    message.msg_namelen = sizeof peer.storage;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    const ssize_t n = ::recvmsg(socket.fd, &message, 0);
    if (n < 0) {
        logReceiveFailure(socket);
        return;
    }
    peer.length = message.msg_namelen;
    countReceived(1, n);

    const std::uint16_t peerPort = portOf(peer);
    if (const char* reason = refusalReason(peerPort, socket.port)) {
        debugLog("Received from %s (source port: %d) - %d bytes, not responding: %s", peer, peerPort, n, reason);
        return;
    }
    debugLog("Received from %s (source port: %d) - %d bytes, responding...", peer, peerPort, n);

    payload.iov_len = static_cast<std::size_t>(n);
    message.msg_namelen = peer.length;
    message.msg_controllen = writeSendControl(control, replySourceOf(message, socket.local.family()));
    if (message.msg_controllen == 0) message.msg_control = nullptr;
    message.msg_flags = 0;
    if (::sendmsg(socket.fd, &message, 0) < 0) {
        debugLog("Failed to send response to %s: %v", peer, OpError{"write", socket.local, peer, "sendto", errno});
        return;
    }
    debugLog("Response sent to %s (source port: %d)", peer, peerPort);
}

namespace {

constexpr unsigned batchSlots = 32;
// Linux takes at least 64 segments in one send, and at most one datagram's worth of payload.
constexpr unsigned maxSegmentsPerSend = 64;
constexpr std::size_t maxSendPayload = 65507;
constexpr unsigned maxSends = batchSlots * maxSegmentsPerSend;
constexpr std::size_t receiveControlSize = controlSize + CMSG_SPACE(sizeof(int));
constexpr std::size_t sendControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t));

struct alignas(cmsghdr) ReceiveControl {
    std::byte bytes[receiveControlSize];
};
struct alignas(cmsghdr) SendControl {
    std::byte bytes[sendControlSize];
};

// Consecutive replies to one peer, from one address, of one size (the last may be shorter):
// they leave in one send that the kernel cuts into datagrams.
struct Run {
    unsigned slot;  // where the peer and the source address are
    std::size_t segmentSize;
    unsigned segments;
    std::size_t bytes;
    std::size_t firstIov;
    std::size_t iovCount;
    bool closed;  // a shorter segment ended it
};

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
    return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

bool sameSource(const ReplySource& a, const ReplySource& b) {
    if (a.family != b.family) return false;
    if (a.family == AF_INET) return a.v4.s_addr == b.v4.s_addr;
    return a.family == AF_UNSPEC || std::memcmp(&a.v6, &b.v6, sizeof a.v6) == 0;
}

// Errors with which the kernel turns down a segmented send that plain datagrams would pass:
// no offload on the path, or a segment too large for its MTU.
bool segmentationRefused(int code) {
    return code == EINVAL || code == EIO || code == EMSGSIZE || code == ENOPROTOOPT || code == EOPNOTSUPP;
}

// Calls `each` for every datagram in a buffer of `size` bytes cut into `segmentSize` pieces
// (the last may be shorter); a segment size of 0, or one not below the size, is one datagram.
template <class Each>
void forEachSegment(std::byte* data, std::size_t size, std::size_t segmentSize, Each&& each) {
    if (segmentSize == 0 || size <= segmentSize) {
        each(data, size);
        return;
    }
    for (std::size_t offset = 0; offset < size; offset += segmentSize) each(data + offset, std::min(segmentSize, size - offset));
}

// The segment size of a buffer the kernel coalesced from several datagrams, or 0.
std::size_t coalescedSegmentSize(const msghdr& message) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int size;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

}  // namespace

struct Batch {
    std::unique_ptr<std::byte[]> payload = std::make_unique_for_overwrite<std::byte[]>(batchSlots * maxDatagramSize);
    std::array<mmsghdr, batchSlots> received{};
    std::array<iovec, batchSlots> receivedIov{};
    std::array<Endpoint, batchSlots> peers{};
    std::array<ReplySource, batchSlots> sources{};
    std::unique_ptr<ReceiveControl[]> receivedControl = std::make_unique<ReceiveControl[]>(batchSlots);

    std::vector<Run> runs;
    std::vector<iovec> sendIov;
    std::vector<mmsghdr> sends;
    std::unique_ptr<SendControl[]> sendControl = std::make_unique<SendControl[]>(maxSends);

    Batch() {
        runs.reserve(maxSends);
        sendIov.reserve(maxSends);
        sends.resize(maxSends);
        for (unsigned i = 0; i < batchSlots; ++i) {
            receivedIov[i] = {payload.get() + i * maxDatagramSize, maxDatagramSize};
            msghdr& m = received[i].msg_hdr;
            m.msg_name = peers[i].raw();
            m.msg_iov = &receivedIov[i];
            m.msg_iovlen = 1;
            m.msg_control = receivedControl[i].bytes;
        }
    }

    void addSegment(unsigned slot, std::byte* data, std::size_t size) {
        if (!runs.empty()) {
            Run& run = runs.back();
            if (!run.closed && size > 0 && size <= run.segmentSize && run.segments < maxSegmentsPerSend &&
                run.bytes + size <= maxSendPayload && sameEndpoint(peers[run.slot], peers[slot]) &&
                sameSource(sources[run.slot], sources[slot])) {
                iovec& last = sendIov.back();
                if (static_cast<std::byte*>(last.iov_base) + last.iov_len == data) {
                    last.iov_len += size;
                } else {
                    sendIov.push_back({data, size});
                    ++run.iovCount;
                }
                ++run.segments;
                run.bytes += size;
                run.closed = size < run.segmentSize;
                return;
            }
        }
        sendIov.push_back({data, size});
        runs.push_back({slot, size, 1, size, sendIov.size() - 1, 1, size == 0});
    }

    // A run the path would not take as one send goes out datagram by datagram.
    void sendOneByOne(int fd, const Run& run) {
        SendControl control;
        msghdr m{};
        m.msg_name = peers[run.slot].raw();
        m.msg_namelen = peers[run.slot].length;
        m.msg_controllen = writeSendControl(control.bytes, sources[run.slot]);
        m.msg_control = m.msg_controllen ? control.bytes : nullptr;
        for (std::size_t i = run.firstIov; i < run.firstIov + run.iovCount; ++i) {
            forEachSegment(static_cast<std::byte*>(sendIov[i].iov_base), sendIov[i].iov_len, run.segmentSize,
                           [&](std::byte* data, std::size_t size) {
                               iovec one{data, size};
                               m.msg_iov = &one;
                               m.msg_iovlen = 1;
                               [[maybe_unused]] const auto sent = ::sendmsg(fd, &m, 0);
                           });
        }
    }

    void sendRuns(int fd) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const Run& run = runs[i];
            msghdr& m = sends[i].msg_hdr;
            m = {};
            m.msg_name = peers[run.slot].raw();
            m.msg_namelen = peers[run.slot].length;
            m.msg_iov = &sendIov[run.firstIov];
            m.msg_iovlen = run.iovCount;
            const auto segment = static_cast<std::uint16_t>(run.segments > 1 ? run.segmentSize : 0);
            m.msg_controllen = writeSendControl(sendControl[i].bytes, sources[run.slot], segment);
            m.msg_control = m.msg_controllen ? sendControl[i].bytes : nullptr;
        }
        for (std::size_t next = 0; next < runs.size();) {
            const int sent = ::sendmmsg(fd, &sends[next], static_cast<unsigned>(runs.size() - next), 0);
            if (sent > 0) {
                next += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            // This one failed and is skipped; the rest still go out. Where the failure was the
            // path refusing a segmented send, its datagrams get their one attempt each instead.
            if (runs[next].segments > 1 && segmentationRefused(errno)) sendOneByOne(fd, runs[next]);
            ++next;
        }
        runs.clear();
        sendIov.clear();
    }
};

void BatchDeleter::operator()(Batch* batch) const { delete batch; }

BatchPtr makeBatch() { return BatchPtr(new Batch); }

void serveBatch(const EchoSocket& socket, Batch& batch) {
    for (unsigned i = 0; i < batchSlots; ++i) {
        msghdr& m = batch.received[i].msg_hdr;
        m.msg_namelen = sizeof batch.peers[i].storage;
        m.msg_controllen = receiveControlSize;
        m.msg_flags = 0;
    }
    const int count = ::recvmmsg(socket.fd, batch.received.data(), batchSlots, MSG_WAITFORONE, nullptr);
    if (count < 0) {
        logReceiveFailure(socket);
        return;
    }

    std::int64_t packets = 0, bytes = 0;
    for (unsigned slot = 0; slot < static_cast<unsigned>(count); ++slot) {
        const msghdr& m = batch.received[slot].msg_hdr;
        const std::size_t size = batch.received[slot].msg_len;
        batch.peers[slot].length = m.msg_namelen;
        const std::size_t segmentSize = coalescedSegmentSize(m);
        const std::size_t segments = size > segmentSize && segmentSize ? (size + segmentSize - 1) / segmentSize : 1;
        packets += static_cast<std::int64_t>(segments);
        bytes += static_cast<std::int64_t>(size);
        if (refusalReason(portOf(batch.peers[slot]), socket.port)) continue;

        batch.sources[slot] = replySourceOf(m, socket.local.family());
        forEachSegment(static_cast<std::byte*>(batch.receivedIov[slot].iov_base), size, segmentSize,
                       [&](std::byte* data, std::size_t length) { batch.addSegment(slot, data, length); });
    }
    countReceived(packets, bytes);
    batch.sendRuns(socket.fd);
}

void handleUDP(int conn) {
    const EchoSocket socket = echoSocketFor(conn);
    if (debugMode) {
        // One datagram at a time, so that each one's lines stay together.
        const auto buffer = std::make_unique<std::byte[]>(maxDatagramSize);
        for (;;) serveNext(socket, {buffer.get(), maxDatagramSize});
    }
    enableReceiveOffload(conn);
    const BatchPtr batch = makeBatch();
    for (;;) serveBatch(socket, *batch);
}

}  // namespace ramblet
