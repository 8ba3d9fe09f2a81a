// SPDX-License-Identifier: MIT
#include "probesocket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "sockopt.hpp"

namespace ramblet {

namespace {

// The most an unprivileged process may ask for with SO_RCVBUF.
std::optional<int> receiveBufferCap() {
    std::ifstream file("/proc/sys/net/core/rmem_max");
    long long bytes = 0;
    if (!(file >> bytes) || bytes <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>(bytes, probeReceiveBufferBytes));
}

// Room for the replies of a fast run: the default holds a few hundred, and what does not fit is
// dropped by this host, not lost on the way. The privileged call passes net.core.rmem_max; the
// other is capped by it. Either may be refused: the default still works.
void enlargeReceiveBuffer(int fd) {
    if (setIntOption(fd, SOL_SOCKET, SO_RCVBUFFORCE, probeReceiveBufferBytes)) return;
    const std::optional<int> cap = receiveBufferCap();
    const std::optional<int> now = intOption(fd, SOL_SOCKET, SO_RCVBUF);  // the kernel reports twice what was set
    if (cap && (!now || *cap > *now / 2)) setIntOption(fd, SOL_SOCKET, SO_RCVBUF, *cap);
}

}  // namespace

std::expected<UniqueFd, int> openProbeSocket(const Endpoint& to, bool forbidFragments) {
    UniqueFd fd(::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(errno);
    if (!setIntOption(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, 1)) return std::unexpected(errno);
    enlargeReceiveBuffer(fd.get());
    // Each datagram carries the count of those the socket dropped so far, so that what this host
    // lost is told apart from what the network lost.
    if (!setIntOption(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, 1)) return std::unexpected(errno);
    // Errors the network reports go to the error queue with the packet they concern, so each is
    // tied to its probe rather than to whichever call comes next.
    const bool queueErrors = to.family() == AF_INET ? setIntOption(fd.get(), IPPROTO_IP, IP_RECVERR, 1)
                                                    : setIntOption(fd.get(), IPPROTO_IPV6, IPV6_RECVERR, 1);
    if (!queueErrors) return std::unexpected(errno);
    if (forbidFragments) {
        // PROBE rather than DO: the kernel then sends up to the interface's MTU whatever it has
        // learnt about the path, so each size is tried for real.
        const bool set = to.family() == AF_INET
                             ? setIntOption(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE)
                             : setIntOption(fd.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE) &&
                                   setIntOption(fd.get(), IPPROTO_IPV6, IPV6_DONTFRAG, 1);
        if (!set) return std::unexpected(errno);
    }
    if (::connect(fd.get(), to.raw(), to.length) != 0) return std::unexpected(errno);
    return fd;
}

}  // namespace ramblet
