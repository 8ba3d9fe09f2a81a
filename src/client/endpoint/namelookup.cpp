// SPDX-License-Identifier: MIT
#include "namelookup.hpp"

#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "clock.hpp"
#include "resolve.hpp"

namespace ramblet {

namespace {

// What the answer's callback leaves for the loop.
struct Answer {
    // Set by the callback; once true, the loop in runLookup ends after its current round.
    bool done = false;
    // Until the callback runs, the status reads as a timeout.
    int status = ARES_ETIMEOUT;
    std::vector<Endpoint> found;
};

// Sorts a c-ares status into the failures a caller reports. For example, ARES_EBADNAME gives
// noSuchName, and any status not listed, such as ARES_ENOMEM, gives failed.
LookupFailure failureOf(int status) {
    switch (status) {
        case ARES_ENOTFOUND:
        case ARES_ENONAME:
        case ARES_EBADNAME: return LookupFailure::noSuchName;
        case ARES_ENODATA: return LookupFailure::noAddress;
        case ARES_ETIMEOUT:
        case ARES_ECONNREFUSED:
        case ARES_ESERVFAIL: return LookupFailure::timedOut;  // no answer, or one that may change
        default: return LookupFailure::failed;
    }
}

// The callback given to ares_getaddrinfo: it copies each IPv4 or IPv6 address that fits in an
// Endpoint and then frees the result. A success that leaves nothing usable is turned into
// ARES_ENODATA, so the caller reports noAddress rather than an empty list.
void answered(void* into, int status, int, ares_addrinfo* result) {
    auto& answer = *static_cast<Answer*>(into);
    answer.done = true;
    answer.status = status;
    if (status == ARES_SUCCESS && result)
        for (const ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
            if ((node->ai_family != AF_INET && node->ai_family != AF_INET6) || node->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            Endpoint endpoint;
            std::memcpy(&endpoint.storage, node->ai_addr, node->ai_addrlen);
            endpoint.length = node->ai_addrlen;
            answer.found.push_back(endpoint);
        }
    if (result) ::ares_freeaddrinfo(result);
    if (status == ARES_SUCCESS && answer.found.empty()) answer.status = ARES_ENODATA;
}

struct ChannelDeleter {
    void operator()(ares_channeldata* channel) const { ::ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// Writes the port in network byte order into the family's own field; an endpoint of any other
// family keeps its port as it was.
Endpoint atPort(Endpoint endpoint, std::uint16_t port) {
    if (endpoint.family() == AF_INET) reinterpret_cast<sockaddr_in&>(endpoint.storage).sin_port = htons(port);
    if (endpoint.family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(endpoint.storage).sin6_port = htons(port);
    return probedEndpoint(endpoint);
}

// A numeric address (an IPv6 one with its zone) as it is: no lookup, nothing that can stall.
std::optional<Endpoint> numericAddress(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // With AI_NUMERICHOST, getaddrinfo fails for a name instead of asking a server, so a name
    // always falls through to c-ares.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::optional<Endpoint> endpoint;
    if (found && (found->ai_family == AF_INET || found->ai_family == AF_INET6) && found->ai_addrlen <= sizeof(sockaddr_storage)) {
        endpoint.emplace();
        std::memcpy(&endpoint->storage, found->ai_addr, found->ai_addrlen);
        endpoint->length = found->ai_addrlen;
    }
    ::freeaddrinfo(found);
    return endpoint;
}

// stopped is returned only when the requester's stop check says so. deadline also covers a failed
// poll and running out of rounds.
enum class Ending { answered, deadline, stopped };

// The loop: c-ares's sockets and the requester's connection watched together, c-ares's own
// timers (a retry, the next server) kept within the deadline.

Ending runLookup(ares_channel channel, const Answer& answer, std::int64_t deadline, const RunStop& stop) {
    // Each round waits for a socket, a timer or the deadline; a bound against a loop that spins.
    for (int round = 0; round < 100'000 && !answer.done; ++round) {
        const std::int64_t now = clockNanos(CLOCK_MONOTONIC);
        // The deadline is checked before each wait, so a lookup never starts a wait once the
        // deadline has passed.
        if (now >= deadline) return Ending::deadline;
        std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
        const int bits = ::ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
        std::array<pollfd, ARES_GETSOCK_MAXNUM + 1> watched{};
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const short events = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                                    (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
            // Only sockets that c-ares wants watched are polled. The requester's connection goes
            // after them, at index `requester`.
            if (events) watched[count++] = {sockets[static_cast<std::size_t>(i)], events, 0};
        }
        const nfds_t requester = count;
        // POLLRDHUP wakes the wait when the client half-closes, not only when it sends.
        if (stop.fd >= 0) watched[count++] = {stop.fd, POLLIN | POLLRDHUP, 0};
        timeval longest = timevalOf(deadline - now);
        timeval until{};
        // ares_timeout gives the sooner of its next timer and `longest`. For example, with the
        // deadline 3 s away and a retry due in 1 s, the wait is 1 s.
        const timeval* wait = ::ares_timeout(channel, &longest, &until);
        const timespec timeout{wait->tv_sec, wait->tv_usec * 1000};
        const int ready = ::ppoll(watched.data(), count, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) return Ending::deadline;
        // A readable connection alone does not stop the lookup; stop.asked decides, so bytes sent
        // by a client that has not left do not end it.
        if (stop.fd >= 0 && watched[requester].revents && stop.asked && stop.asked()) return Ending::stopped;
        bool processed = false;
        for (nfds_t i = 0; i < requester; ++i) {
            const short got = watched[i].revents;
            if (!got) continue;
            processed = true;
            ::ares_process_fd(channel, got & (POLLIN | POLLERR | POLLHUP) ? watched[i].fd : ARES_SOCKET_BAD,
                              got & POLLOUT ? watched[i].fd : ARES_SOCKET_BAD);
        }
        if (!processed) ::ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its timers
    }
    // Reached after 100000 rounds, or after the callback in the last round; without an answer it
    // counts as the deadline.
    return answer.done ? Ending::answered : Ending::deadline;
}

}  // namespace

NameLookup lookUpName(const std::string& host, std::uint16_t port, std::int64_t deadline, const RunStop& stop,
                      const LookupServers& where) {
    const std::int64_t start = clockNanos(CLOCK_MONOTONIC);
    // Starts out as failed, so each early return below reports failed with no time taken.
    NameLookup lookup{std::unexpected(LookupFailure::failed), {}, false};
    const auto tookSoFar = [start] { return std::chrono::nanoseconds(clockNanos(CLOCK_MONOTONIC) - start); };
    if (const auto numeric = numericAddress(host)) {
        lookup.addresses = std::vector<Endpoint>{atPort(*numeric, port)};
        lookup.took = tookSoFar();
        return lookup;
    }
    static std::once_flag initialized;
    static int initStatus = ARES_SUCCESS;
    // The library is set up once per process. If that fails, every later call returns failed
    // without trying again.
    std::call_once(initialized, [] { initStatus = ::ares_library_init(ARES_LIB_INIT_ALL); });
    if (initStatus != ARES_SUCCESS) return lookup;

    // The answer outlives the channel, whose end calls back for what is still pending.
    Answer answer;
    ares_channel raw = nullptr;
    ares_options options{};
    if (::ares_init_options(&raw, &options, 0) != ARES_SUCCESS) return lookup;
    const Channel channel(raw);
    // Servers given by the caller replace the channel's default ones; an empty list keeps the
    // defaults.
    if (!where.servers.empty() && ::ares_set_servers_ports_csv(channel.get(), where.servers.c_str()) != ARES_SUCCESS)
        return lookup;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps each address from coming back once for every socket type.
    hints.ai_socktype = SOCK_DGRAM;
    ::ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, answered, &answer);
    const Ending ending = runLookup(channel.get(), answer, deadline, stop);
    lookup.took = tookSoFar();
    if (ending != Ending::answered) {
        // A stop and a deadline are both reported as timedOut; abandoned tells the stop apart.
        lookup.addresses = std::unexpected(LookupFailure::timedOut);
        lookup.abandoned = ending == Ending::stopped;
        return lookup;
    }
    if (answer.status != ARES_SUCCESS) {
        lookup.addresses = std::unexpected(failureOf(answer.status));
        return lookup;
    }
    std::vector<Endpoint> addresses;
    addresses.reserve(answer.found.size());
    // Every address found gets the asked port, since the lookup was made without a service.
    for (const Endpoint& found : answer.found) addresses.push_back(atPort(found, port));
    lookup.addresses = std::move(addresses);
    return lookup;
}

}  // namespace ramblet
