// SPDX-License-Identifier: MIT
#include "echo.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "batchserver.hpp"
#include "debugserver.hpp"
#include "heartbeat.hpp"
#include "log.hpp"
#include "operror.hpp"
#include "udpsocket.hpp"

namespace ramblet {

EchoSocket echoSocketFor(int conn) {
    EchoSocket socket;
    socket.fd = conn;
    socket.local.length = sizeof socket.local.storage;
    if (::getsockname(conn, socket.local.raw(), &socket.local.length) != 0) socket.local.length = 0;
    socket.port = portOf(socket.local);
    socket.segmentation = hasSegmentationOffload(conn);
    return socket;
}

void logReceiveFailure(const EchoSocket& socket) {
    // Not failures: the wait was interrupted, or it ended on time so that the loop can report.
    if (errno == EINTR || errno == EAGAIN) return;
    infoLog("Error reading from UDP: %v", OpError{"read", socket.local, std::nullopt, "recvfrom", errno});
}

void handleUDP(int conn) {
    const EchoSocket socket = echoSocketFor(conn);
    Heartbeat heartbeat = startHeartbeat(conn);
    if (debugMode) {
        const auto buffer = std::make_unique<std::byte[]>(maxDatagramSize);
        for (;;) {
            serveNext(socket, {buffer.get(), maxDatagramSize});
            beat(heartbeat);
        }
    }
    // Coalesced buffers are answered with segmented sends, so receive offload needs send offload.
    // Kernels 4.18 to 4.20 have the latter only; then datagrams simply arrive one by one.
    if (socket.segmentation) enableReceiveOffload(conn);
    const auto batch = makeBatch();
    for (;;) {
        serveBatch(socket, *batch);
        beat(heartbeat);
    }
}

}  // namespace ramblet
