// SPDX-License-Identifier: MIT
#include "echo.hpp"

#include <cerrno>

#include "batchserver.hpp"
#include "debuglines.hpp"
#include "heartbeat.hpp"
#include "log.hpp"
#include "operror.hpp"
#include "udpsocket.hpp"

namespace ramblet {

namespace {

// At info level, so that it is always seen.
void logReceiveFailure(const EchoSocket& socket, int error) {
    // Not failures: the wait was interrupted, or it ended on time so that the loop can report.
    if (error == EINTR || error == EAGAIN) return;
    infoLog("Error reading from UDP: %v", OpError{"read", socket.local, std::nullopt, "recvfrom", error});
}

}  // namespace

void handleUDP(int conn) {
    const EchoSocket socket = echoSocketFor(conn);
    Heartbeat heartbeat = startHeartbeat();
    if (heartbeat.wakeEvery) setReceiveTimeout(conn, heartbeat.wakeEvery);
    // Debug mode serves one datagram at a time, so that each one's lines stay together: a batch
    // of one, and no receive offload, which would hand over a client's segmented send in one
    // piece. Otherwise coalesced buffers are answered with segmented sends, so receive offload
    // needs send offload; kernels 4.18 to 4.20 have the latter only, and then datagrams simply
    // arrive one by one.
    if (!debugMode && socket.segmentation) enableReceiveOffload(conn);
    const auto batch = makeBatch(debugMode ? 1 : batchSlots);
    const ServeHooks hooks = debugMode ? debugLines : ServeHooks{};
    for (;;) {
        if (const auto served = serveBatch(socket, *batch, hooks); !served) logReceiveFailure(socket, served.error());
        beat(heartbeat);
    }
}

}  // namespace ramblet
