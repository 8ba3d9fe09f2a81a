// SPDX-License-Identifier: MIT
#include "echo.hpp"

#include <cerrno>
#include <memory>

#include "batchserver.hpp"
#include "debugserver.hpp"
#include "heartbeat.hpp"
#include "log.hpp"
#include "operror.hpp"
#include "udpsizes.hpp"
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
    if (debugMode) {
        const auto buffer = std::make_unique<std::byte[]>(maxDatagramSize);
        for (;;) {
            if (const auto served = serveNext(socket, {buffer.get(), maxDatagramSize}); !served)
                logReceiveFailure(socket, served.error());
            beat(heartbeat);
        }
    }
    // Coalesced buffers are answered with segmented sends, so receive offload needs send offload.
    // Kernels 4.18 to 4.20 have the latter only; then datagrams simply arrive one by one.
    if (socket.segmentation) enableReceiveOffload(conn);
    const auto batch = makeBatch();
    for (;;) {
        if (const auto served = serveBatch(socket, *batch); !served) logReceiveFailure(socket, served.error());
        beat(heartbeat);
    }
}

}  // namespace ramblet
