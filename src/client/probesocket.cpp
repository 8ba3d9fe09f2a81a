// SPDX-License-Identifier: MIT
#include "probesocket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "sockopt.hpp"

namespace ramblet {

std::expected<UniqueFd, int> openProbeSocket(const Endpoint& to, bool forbidFragments) {
    UniqueFd fd(::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(errno);
    if (!setIntOption(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, 1)) return std::unexpected(errno);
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
