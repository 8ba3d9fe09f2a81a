// SPDX-License-Identifier: MIT
#include "debugserver.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "log.hpp"
#include "loopguard.hpp"
#include "msgcontrol.hpp"
#include "operror.hpp"
#include "replysender.hpp"
#include "stats.hpp"

namespace ramblet {

std::expected<void, int> serveNext(const EchoSocket& socket, std::span<std::byte> buffer) {
    Endpoint peer;
    ReceiveControlBuffer control;
    iovec payload{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = peer.raw();
    // These are capacities for recvmsg, which shrinks them to what it filled. The name length is
    // read back into peer below.
    message.msg_namelen = sizeof peer.storage;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;

    const ssize_t n = ::recvmsg(socket.fd, &message, 0);
    // The function returns before counting anything. The caller decides how to report the errno.
    if (n < 0) return std::unexpected(errno);
    peer.length = message.msg_namelen;
    const ReceivedControl received = decodeReceiveControl(message, socket.local.family());
    if (received.hostDrops) noteHostDrops(*received.hostDrops);
    countReceived(1, n);

    const std::uint16_t peerPort = portOf(peer);
    // A refused datagram is counted as refused and gets only this one line, with no reply.
    if (const char* reason = refusalReason(peer, socket.port)) {
        countOutcome(0, 1, 0);
        debugLog("Received from %s (source port: %d) - %d bytes, not responding: %s", peer, peerPort, n, reason);
        return {};
    }
    debugLog("Received from %s (source port: %d) - %d bytes, responding...", peer, peerPort, n);

    // The reply echoes the received bytes in buffer. It points at peer and received, locals that
    // outlive the send below.
    const Reply reply{&peer, &received.source, buffer.data(), static_cast<std::size_t>(n)};
    // A failed send is counted once as failed and logged as a write error. The function still
    // succeeds, because only receive failures go back to the loop.
    if (const auto sent = sendReply(socket.fd, reply); !sent) {
        countOutcome(0, 0, 1);
        debugLog("Failed to send response to %s: %v", peer, OpError{"write", socket.local, peer, "sendto", sent.error()});
        return {};
    }
    // Each datagram ends in exactly one of the three outcomes: sent, refused or failed.
    countOutcome(1, 0, 0);
    debugLog("Response sent to %s (source port: %d)", peer, peerPort);
    return {};
}

}  // namespace ramblet
