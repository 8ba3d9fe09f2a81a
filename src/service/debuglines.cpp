// SPDX-License-Identifier: MIT
#include "debuglines.hpp"

#include "log.hpp"
#include "operror.hpp"

namespace ramblet {

namespace {

// This is called for every datagram, refused ones included. A refused datagram gets its reason
// instead of "responding...", and no later line.
void logReceived(const Endpoint& peer, std::size_t size, const char* refusal) {
    if (refusal)
        debugLog("Received from %s (source port: %d) - %d bytes, not responding: %s", peer, portOf(peer), size, refusal);
    else
        debugLog("Received from %s (source port: %d) - %d bytes, responding...", peer, portOf(peer), size);
}

// error is the send's errno, or 0 when the reply went out. A failure is described as a "write"
// from socket.local to the peer.
void logAnswered(const EchoSocket& socket, const Endpoint& peer, int error) {
    if (error)
        debugLog("Failed to send response to %s: %v", peer, OpError{"write", socket.local, peer, "sendto", error});
    else
        debugLog("Response sent to %s (source port: %d)", peer, portOf(peer));
}

}  // namespace

// The hooks are the per-datagram one (received) and the per-reply one (answered).
const ServeHooks debugLines{logReceived, logAnswered};

}  // namespace ramblet
