// SPDX-License-Identifier: MIT
#include "probesocket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// The source address asked for, numeric, in the target's family, with the port asked for (0: any).
std::expected<Endpoint, int> sourceEndpoint(const std::string& address, int family, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found) return std::unexpected(EAFNOSUPPORT);
    Endpoint source;
    source.length = std::min<socklen_t>(found->ai_addrlen, sizeof source.storage);
    std::copy_n(reinterpret_cast<const std::byte*>(found->ai_addr), source.length, reinterpret_cast<std::byte*>(&source.storage));
    ::freeaddrinfo(found);
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&source.storage)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(&source.storage)->sin6_port = htons(port);
    return source;
}

// The wildcard address of `family` with `port`.
Endpoint anySource(int family, std::uint16_t port) {
    return family == AF_INET ? ipv4Endpoint(in_addr{htonl(INADDR_ANY)}, port) : ipv6Endpoint(in6addr_any, port);
}

std::string hexByte(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xff);
    return text;
}

std::unexpected<Failure> failed(std::string step, int error) {
    return std::unexpected(Failure{std::move(step), error});
}

// Binds to the source address and port asked for, if any: before connect(), which would choose both.
std::expected<void, Failure> bindSource(int fd, int family, const ProbeSocketSetup& setup) {
    if (setup.sourceAddress.empty() && !setup.sourcePort) return {};
    const std::uint16_t port = setup.sourcePort.value_or(0);
    std::string asked = setup.sourceAddress.empty() ? "port " + std::to_string(port) + " (--source-port)"
                        : setup.sourcePort ? hostPortText(setup.sourceAddress, port) + " (-I, --source-port)"
                                           : setup.sourceAddress + " (-I)";
    Endpoint source = anySource(family, port);
    if (!setup.sourceAddress.empty()) {
        const auto address = sourceEndpoint(setup.sourceAddress, family, port);
        if (!address)
            return failed("send from " + setup.sourceAddress + " (-I): it is not an " +
                              (family == AF_INET ? "IPv4" : "IPv6") + " address, as the target is",
                          address.error());
        source = *address;
    }
    if (::bind(fd, source.raw(), source.length) != 0) return failed("bind to " + asked, errno);
    return {};
}

std::expected<void, Failure> applySetup(int fd, int family, const ProbeSocketSetup& setup) {
    const bool v4 = family == AF_INET;
    if (!setup.interfaceName.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, setup.interfaceName.data(), static_cast<socklen_t>(setup.interfaceName.size())) != 0)
        return failed("send through interface " + setup.interfaceName + " (-I)", errno);
    if (const auto bound = bindSource(fd, family, setup); !bound) return bound;
    if (setup.ttl && !(v4 ? setIntOption(fd, IPPROTO_IP, IP_TTL, *setup.ttl)
                          : setIntOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, *setup.ttl)))
        return failed(std::string(v4 ? "set the TTL" : "set the hop limit") + " to " + std::to_string(*setup.ttl) + " (-t)", errno);
    if (setup.tos && !(v4 ? setIntOption(fd, IPPROTO_IP, IP_TOS, *setup.tos)
                          : setIntOption(fd, IPPROTO_IPV6, IPV6_TCLASS, *setup.tos)))
        return failed(std::string(v4 ? "set the TOS" : "set the traffic class") + " to " + hexByte(*setup.tos) + " (-Q)", errno);
    return {};
}

}  // namespace

ProbeSocketSetup probeSocketSetup(const SocketOptions& options) {
    ProbeSocketSetup setup;
    setup.sourceAddress = options.sourceAddress;
    setup.interfaceName = options.interfaceName;
    setup.sourcePort = options.sourcePort;
    setup.ttl = options.ttl;
    setup.tos = options.tos;
    return setup;
}

namespace {

// A probe socket of `family`, set up and bound as `setup` says; `opening` names the step.
std::expected<UniqueFd, Failure> openSetUp(int family, const ProbeSocketSetup& setup, const std::string& opening) {
    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return failed(opening, errno);
    if (!setIntOption(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, 1)) return failed(opening, errno);
    enlargeReceiveBuffer(fd.get());
    // Each datagram carries the count of those the socket dropped so far, so that what this host
    // lost is told apart from what the network lost.
    if (!setIntOption(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, 1)) return failed(opening, errno);
    const bool v4 = family == AF_INET;
    if (!v4 && setup.ipv6Only && !setIntOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1)) return failed(opening, errno);
    // Errors the network reports go to the error queue with the packet they concern, so each is
    // tied to its probe rather than to whichever call comes next.
    const bool queueErrors = v4 ? setIntOption(fd.get(), IPPROTO_IP, IP_RECVERR, 1)
                                : setIntOption(fd.get(), IPPROTO_IPV6, IPV6_RECVERR, 1);
    if (!queueErrors) return failed(opening, errno);
    // Each reply says how it was marked when it arrived: what the echo sent, after the path back.
    const bool marks = v4 ? setIntOption(fd.get(), IPPROTO_IP, IP_RECVTOS, 1)
                          : setIntOption(fd.get(), IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
    if (!marks) return failed(opening, errno);
    if (setup.forbidFragments) {
        // PROBE rather than DO: the kernel then sends up to the interface's MTU whatever it has
        // learnt about the path, so each size is tried for real.
        const bool set = v4 ? setIntOption(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE)
                            : setIntOption(fd.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE) &&
                                  setIntOption(fd.get(), IPPROTO_IPV6, IPV6_DONTFRAG, 1);
        if (!set) return failed(opening, errno);
    }
    if (const auto applied = applySetup(fd.get(), family, setup); !applied) return std::unexpected(applied.error());
    return fd;
}

}  // namespace

std::expected<UniqueFd, Failure> openProbeSocket(const Endpoint& to, const ProbeSocketSetup& setup) {
    const std::string opening = "open a socket to " + endpointText(to);
    auto fd = openSetUp(to.family(), setup, opening);
    if (!fd) return fd;
    if (::connect(fd->get(), to.raw(), to.length) != 0) return failed(opening, errno);
    return fd;
}

std::expected<UniqueFd, Failure> openFlowSocket(int family, const ProbeSocketSetup& setup) {
    const std::string opening = std::string("open an ") + (family == AF_INET ? "IPv4" : "IPv6") + " socket";
    auto fd = openSetUp(family, setup, opening);
    if (!fd) return fd;
    if (setup.sourceAddress.empty() && !setup.sourcePort) {
        const Endpoint any = anySource(family, 0);
        if (::bind(fd->get(), any.raw(), any.length) != 0) return failed(opening, errno);
    }
    return fd;
}

std::optional<std::uint16_t> boundPort(int fd) {
    Endpoint local;
    local.length = sizeof local.storage;
    if (::getsockname(fd, local.raw(), &local.length) != 0) return std::nullopt;
    return portOf(local);
}

std::expected<UniqueFd, int> openProbeSocket(const Endpoint& to, bool forbidFragments) {
    ProbeSocketSetup setup;
    setup.forbidFragments = forbidFragments;
    auto socket = openProbeSocket(to, setup);
    if (!socket) return std::unexpected(socket.error().error);
    return std::move(*socket);
}

}  // namespace ramblet
