// SPDX-License-Identifier: MIT
#include "fleetrun.hpp"

#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <unordered_map>
#include <utility>

#include "clock.hpp"
#include "datagramio.hpp"
#include "endpointkey.hpp"
#include "exchange.hpp"
#include "fd.hpp"
#include "fleetpace.hpp"
#include "interrupt.hpp"
#include "portwalk.hpp"
#include "probe.hpp"
#include "probesocket.hpp"
#include "saturating.hpp"
#include "udpsizes.hpp"

namespace ramblet {

namespace {

// A socket of the run: one flow of one family, kept for the whole run, or the fresh side's socket
// of one probe, kept until that probe's wait has run out.
struct FlowSocket {
    UniqueFd fd;
    int family = AF_UNSPEC;
    std::size_t flow = 0;  // the flow whose probes it sends and whose replies it hears
    std::optional<std::uint16_t> port;  // the source port it is bound to: kept sockets only
    std::int64_t closeAt = std::numeric_limits<std::int64_t>::max();  // monotonic; fresh sockets only
    std::uint64_t dropped = 0;        // what it dropped for want of room
    std::uint32_t socketDropTotal = 0;  // its running total, as last read
};

// A probe sent, whose wait ends `wait` after it left: the run's probes leave in order, so their
// waits end in the order they are queued.
struct PendingWait {
    std::int64_t sentMono = 0;
    std::size_t route = 0;
    std::uint64_t sequence = 0;
};

std::unexpected<FleetFailure> refused(std::string step, int error = 0) {
    return std::unexpected(FleetFailure{std::move(step), error});
}

int familySlot(int family) { return family == AF_INET ? 0 : 1; }

// Everything a run keeps: its routes (target × flow), the table that finds a target by address and
// port, its sockets and the waits still running.
struct FleetState {
    std::size_t targets = 0;
    std::size_t flows = 0;  // per target: plan.flows, or 2 for the pinned and the fresh side
    bool fresh = false;
    std::int64_t wait = 0;
    std::vector<ProbeRoute> routes;  // target t's flow f at t * flows + f
    std::unordered_map<EndpointKey, std::size_t, EndpointKeyHash> targetAt;
    // The flows' own sockets, by family (IPv4, IPv6) and flow; empty for a family no target has.
    std::vector<std::unique_ptr<FlowSocket>> kept[2];
    std::deque<std::unique_ptr<FlowSocket>> freshOpen;  // in the order their waits end
    UniqueFd poller;
    std::vector<unsigned char> receiveBuffer = std::vector<unsigned char>(maxDatagramSize + 1);
    std::vector<unsigned char> sendBuffer;
    std::deque<PendingWait> waits;
    std::uint64_t strays = 0;
    std::uint64_t freshDropped = 0;  // what the fresh sockets dropped, once closed
    PortWalk portWalk;
    ProbeSocketSetup setup;

    ProbeRoute& route(std::size_t target, std::size_t flow) { return routes[target * flows + flow]; }
};

SocketReader readerOf(FleetState& fleet, FlowSocket& socket) {
    return SocketReader{socket.fd.get(), fleet.receiveBuffer,
                        [&fleet, &socket](const Endpoint& address) -> ProbeRoute* {
                            const auto key = endpointKey(address);
                            if (!key) return nullptr;
                            const auto found = fleet.targetAt.find(*key);
                            return found == fleet.targetAt.end() ? nullptr : &fleet.route(found->second, socket.flow);
                        },
                        [&socket](std::uint32_t total) { addDropsSince(socket.dropped, socket.socketDropTotal, total); },
                        &fleet.strays};
}

std::expected<void, FleetFailure> watch(FleetState& fleet, FlowSocket& socket) {
    epoll_event event{};
    event.events = EPOLLIN;  // an entry in the error queue raises EPOLLERR, which is always reported
    event.data.ptr = &socket;
    if (::epoll_ctl(fleet.poller.get(), EPOLL_CTL_ADD, socket.fd.get(), &event) != 0)
        return refused("watch a probe socket", errno);
    return {};
}

// The sockets every target's flows share: one per flow and family, bound to P+i with
// --source-port P, else to a port the kernel picks.
std::expected<void, FleetFailure> openKeptSockets(FleetState& fleet, const FleetPlan& plan, const PingSettings& settings) {
    const std::size_t kept = fleet.fresh ? 1 : fleet.flows;
    if (settings.sourcePort && *settings.sourcePort + kept - 1 > 65535)
        return refused("use source ports " + std::to_string(*settings.sourcePort) + " to " +
                       std::to_string(*settings.sourcePort + kept - 1) + " (--source-port, --flows): ports end at 65535");
    bool present[2] = {false, false};
    for (const RunTarget& target : plan.targets) present[familySlot(target.peer.family())] = true;
    for (const int family : {AF_INET, AF_INET6}) {
        if (!present[familySlot(family)]) continue;
        for (std::size_t flow = 0; flow < kept; ++flow) {
            ProbeSocketSetup setup = fleet.setup;
            if (settings.sourcePort) setup.sourcePort = static_cast<std::uint16_t>(*settings.sourcePort + flow);
            auto fd = openFlowSocket(family, setup);
            if (!fd) return refused(fd.error().step, fd.error().error);
            const std::optional<std::uint16_t> port = boundPort(fd->get());
            auto socket = std::make_unique<FlowSocket>(FlowSocket{std::move(*fd), family, flow, port});
            if (const auto watched = watch(fleet, *socket); !watched) return std::unexpected(watched.error());
            fleet.kept[familySlot(family)].push_back(std::move(socket));
        }
    }
    return {};
}

// A socket of the fresh side for one probe to a target of `family`, from a port of the walk that
// no socket of this run holds: the walk goes on past ports in use, a bounded number of them.
std::expected<std::unique_ptr<FlowSocket>, int> openFreshSocket(FleetState& fleet, int family) {
    constexpr int triesPerProbe = 256;
    int error = EADDRINUSE;
    for (int tries = 0; tries < triesPerProbe; ++tries) {
        ProbeSocketSetup setup = fleet.setup;
        setup.sourcePort = nextPort(fleet.portWalk);
        auto fd = openFlowSocket(family, setup);
        if (fd) return std::make_unique<FlowSocket>(FlowSocket{std::move(*fd), family, 1, std::nullopt});
        error = fd.error().error;
        if (error != EADDRINUSE && error != EACCES) break;
    }
    return std::unexpected(error);
}

// What the socket dropped after the last datagram read, or with none read at all.
void noteSocketDrops(FlowSocket& socket) {
    if (const auto total = socketDrops(socket.fd.get())) addDropsSince(socket.dropped, socket.socketDropTotal, *total);
}

// Closes the fresh sockets whose probe's wait has run out by `now`, after taking what they hold.
void closeSpentFreshSockets(FleetState& fleet, std::int64_t now) {
    while (!fleet.freshOpen.empty() && fleet.freshOpen.front()->closeAt <= now) {
        FlowSocket& socket = *fleet.freshOpen.front();
        drainSocket(readerOf(fleet, socket), drainBudget, std::numeric_limits<std::int64_t>::max());
        noteSocketDrops(socket);
        fleet.freshDropped += socket.dropped;
        fleet.freshOpen.pop_front();  // closing it takes it out of the poller
    }
}

// Sends probe `probe` of target `target` on the flow whose turn it is.
void sendOne(FleetState& fleet, std::size_t target, std::uint64_t probe, std::size_t size) {
    const std::size_t flow = flowOfProbe(probe, fleet.flows);
    const std::size_t index = target * fleet.flows + flow;
    ProbeRoute& route = fleet.routes[index];
    const int family = route.target.peer.family();
    const std::span<unsigned char> payload(fleet.sendBuffer.data(), size);
    std::unique_ptr<FlowSocket> freshSocket;
    FlowSocket* socket = nullptr;
    if (fleet.fresh && flow == 1) {
        auto opened = openFreshSocket(fleet, family);
        if (!opened) {
            // No socket, no probe: refused as a send the system refuses.
            const std::uint64_t sequence = countRefusedSend(route.tally, opened.error());
            if (route.events.sent) route.events.sent(sequence, opened.error());
            return;
        }
        freshSocket = std::move(*opened);
        socket = freshSocket.get();
    } else {
        socket = fleet.kept[familySlot(family)][flow].get();
    }
    const std::uint64_t transmitted = route.tally.transmitted;
    const ProbeSend sent = sendRouteProbe(readerOf(fleet, *socket), route, payload);
    const bool left = route.tally.transmitted != transmitted;
    if (left) fleet.waits.push_back({sent.send.times.mono, index, sent.sequence});
    if (freshSocket && left && watch(fleet, *freshSocket)) {
        // Just past the probe's wait, so that a reply in time is read before the socket goes.
        freshSocket->closeAt = saturatingAdd(sent.send.times.mono, saturatingAdd(fleet.wait, 1));
        fleet.freshOpen.push_back(std::move(freshSocket));
    }
}

// Settles the probes whose wait has run out by `now`, telling those that went unanswered, and
// forgets the waits of probes answered already: no wake-up is due for them.
void expireDueWaits(FleetState& fleet, std::int64_t now) {
    while (!fleet.waits.empty()) {
        const PendingWait& pending = fleet.waits.front();
        ProbeRoute& route = fleet.routes[pending.route];
        if (saturatingSub(now, pending.sentMono) > fleet.wait) {
            expireWaits(route.tally, now, fleet.wait, route.events.unanswered);
        } else {
            const SentProbe* probe = rememberedProbe(route.tally, pending.sequence);
            if (probe && probe->waiting) return;
        }
        fleet.waits.pop_front();
    }
}

// Every socket of the run, kept and fresh.
template <class Each>
void forEachSocket(FleetState& fleet, Each&& each) {
    for (auto& family : fleet.kept)
        for (auto& socket : family) each(*socket);
    for (auto& socket : fleet.freshOpen) each(*socket);
}

// Waits until a socket has something or Ctrl-C, for at most `timeout`; takes from every socket
// that has, within the budget.
void waitAndDrain(FleetState& fleet, std::int64_t timeout, std::int64_t stopAt) {
    constexpr int mostEvents = 64;
    epoll_event events[mostEvents];
    const timespec wait = timespecOf(std::max<std::int64_t>(timeout, 0));
    const int ready = ::epoll_pwait2(fleet.poller.get(), events, mostEvents, &wait, nullptr);
    for (int i = 0; i < ready; ++i)
        if (auto* socket = static_cast<FlowSocket*>(events[i].data.ptr))
            drainSocket(readerOf(fleet, *socket), drainBudget, stopAt, (events[i].events & EPOLLERR) != 0);
}

// A flow carries every flows-th probe of its target: that sizes what its tally remembers.
std::int64_t flowIntervalOf(std::int64_t interval, std::size_t flows) {
    const auto many = static_cast<std::int64_t>(flows);
    return interval > std::numeric_limits<std::int64_t>::max() / many ? std::numeric_limits<std::int64_t>::max()
                                                                      : interval * many;
}

std::expected<void, FleetFailure> checkPlan(const FleetPlan& plan, const PingSettings& settings) {
    if (plan.flows < 1 || plan.flows > maxFleetFlows)
        return refused("probe over " + std::to_string(plan.flows) + " flows: from 1 to " +
                       std::to_string(maxFleetFlows) + " (--flows)");
    if (plan.fresh && plan.flows != 1) return refused("compare a pinned flow with fresh ones over several flows (--fresh, --flows)");
    if (settings.size < static_cast<std::int64_t>(probeHeaderSize) || settings.size > maxPayloadIPv6)
        return refused("send probes of " + std::to_string(settings.size) + " bytes");
    for (const RunTarget& target : plan.targets)
        if (target.peer.family() != AF_INET && target.peer.family() != AF_INET6)
            return refused("probe " + target.typed + ": neither an IPv4 nor an IPv6 address");
    const std::int64_t interval = fleetInterval(settings.interval.count(), plan.targets.size(), plan.rate);
    if (plan.fresh) {
        const std::uint64_t sockets = socketsWithinWait(plan.targets.size(), interval, settings.wait.count());
        if (sockets > maxFreshSockets)
            return refused("open a fresh socket for every probe: up to " +
                           (sockets == std::numeric_limits<std::uint64_t>::max() ? std::string("unboundedly many")
                                                                                 : std::to_string(sockets)) +
                           " would wait for replies at once (probes per second times the wait), more than " +
                           std::to_string(maxFreshSockets) + " (--fresh; lower --rate or -W)");
    }
    // A flow's tally remembers at most maxCompactWindow probes: one pushed out while its wait still
    // runs would be counted lost though its reply may yet come.
    const std::int64_t flowInterval = flowIntervalOf(interval, plan.fresh ? 2 : static_cast<std::size_t>(plan.flows));
    if (flowInterval <= 0 || settings.wait.count() / flowInterval + 1 > static_cast<std::int64_t>(PingTally::maxCompactWindow))
        return refused("keep more than " + std::to_string(PingTally::maxCompactWindow) +
                       " probes of a flow waiting for replies at once (-W is too long for -i; lower -W or raise -i)");
    return {};
}

// Room for every socket the run may hold at once: the fresh ones come on top of the rest.
void allowOpenSockets(std::uint64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &limit);  // refused or not, the run goes on: a socket too many fails its probe alone
}

}  // namespace

std::expected<RunResult, FleetFailure> runFleet(const FleetPlan& plan, const PingSettings& settings,
                                                     const FleetEventsFor& eventsFor) {
    if (const auto checked = checkPlan(plan, settings); !checked) return std::unexpected(checked.error());
    FleetState fleet;
    fleet.targets = plan.targets.size();
    fleet.fresh = plan.fresh;
    fleet.flows = plan.fresh ? 2 : static_cast<std::size_t>(plan.flows);
    fleet.wait = settings.wait.count();
    fleet.setup = probeSocketSetup(settings);
    fleet.setup.ipv6Only = true;  // an IPv4 socket of the same flow holds the same port
    fleet.sendBuffer.resize(static_cast<std::size_t>(settings.size));
    const std::int64_t interval = fleetInterval(settings.interval.count(), fleet.targets, plan.rate);
    const std::int64_t flowInterval = flowIntervalOf(interval, fleet.flows);

    for (std::size_t t = 0; t < fleet.targets; ++t)
        if (!fleet.targetAt.emplace(*endpointKey(plan.targets[t].peer), t).second)
            return refused("probe " + plan.targets[t].typed + " twice: a target is listed once");
    if (plan.fresh) {
        allowOpenSockets(maxFreshSockets + 2 * fleet.flows + 64);
        fleet.portWalk = shuffledPortWalk(ephemeralPortRange(), std::random_device{}());
    }
    fleet.poller = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!fleet.poller) return refused("wait for replies", errno);
    if (interruptWakeFd() >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;  // Ctrl-C, or SIGQUIT's request
        if (::epoll_ctl(fleet.poller.get(), EPOLL_CTL_ADD, interruptWakeFd(), &event) != 0)
            return refused("wait for replies", errno);
    }
    if (const auto opened = openKeptSockets(fleet, plan, settings); !opened) return std::unexpected(opened.error());

    fleet.routes.reserve(fleet.targets * fleet.flows);
    for (std::size_t t = 0; t < fleet.targets; ++t)
        for (std::size_t f = 0; f < fleet.flows; ++f) {
            const ProbeTarget probed{plan.targets[t].peer, newStreamId(), static_cast<std::uint8_t>(settings.tos.value_or(0))};
            const bool freshSide = fleet.fresh && f == 1;
            const std::optional<std::uint16_t> port =
                freshSide ? std::nullopt : fleet.kept[familySlot(plan.targets[t].peer.family())][f]->port;
            fleet.routes.push_back(ProbeRoute{probed, fleet.wait, compactTally(fleet.wait, flowInterval),
                                              eventsFor ? eventsFor(t, f, port) : ProbeEvents{}});
        }

    const std::uint64_t sends = settings.count > 0
                                    ? static_cast<std::uint64_t>(settings.count) * fleet.targets
                                    : std::numeric_limits<std::uint64_t>::max();
    const std::int64_t started = clockNanos(CLOCK_MONOTONIC);
    std::int64_t start = started;  // of the schedule, which a stall moves on
    const std::int64_t stopAt = settings.deadline.count() ? saturatingAdd(started, settings.deadline.count())
                                                          : std::numeric_limits<std::int64_t>::max();
    std::uint64_t next = 0;  // the run's next send: target next % n, its probe next / n
    std::int64_t lastSend = start;
    std::int64_t lastBatch = std::numeric_limits<std::int64_t>::min();  // when the last sends went
    const std::int64_t coalescing = sendCoalescing(interval);
    while (!interrupted() && fleet.targets > 0) {
        std::int64_t now = clockNanos(CLOCK_MONOTONIC);
        if (now >= stopAt) break;
        // Only the count of probes waiting changes: the verdict on a reply still queued goes by
        // the kernel's receive stamp, however late the client reads it.
        expireDueWaits(fleet, now);
        closeSpentFreshSockets(fleet, now);
        if (takeFiguresRequest())
            for (const ProbeRoute& route : fleet.routes)
                if (route.events.figuresAsked) route.events.figuresAsked(route.tally);
        for (int budget = drainBudget; budget > 0 && next < sends; --budget) {
            std::int64_t due = sendDue(start, next, fleet.targets, interval);
            if (due > now) break;
            // After a stall (a stopped client, a loaded host) the schedule starts afresh from
            // here rather than sending what it missed in a burst.
            if (now - due > saturatingAdd(interval, coalescing)) start += now - due, due = now;
            lastBatch = now;
            sendOne(fleet, static_cast<std::size_t>(next % fleet.targets), next / fleet.targets,
                    static_cast<std::size_t>(settings.size));
            lastSend = due;
            ++next;
            now = clockNanos(CLOCK_MONOTONIC);
        }
        std::int64_t wakeAt = stopAt;
        if (next < sends) {
            wakeAt = std::min(wakeAt, nextSendWake(sendDue(start, next, fleet.targets, interval), lastBatch, coalescing));
        } else {
            std::uint64_t waiting = 0;
            for (const ProbeRoute& route : fleet.routes) waiting += route.tally.waiting;
            // Every probe answered: the fresh sockets still open have served their probe.
            if (waiting == 0) break;
            // Just past the last probe's wait, so that it counts as run out, not as cut short.
            const std::int64_t waitEnds = saturatingAdd(lastSend, saturatingAdd(fleet.wait, 1));
            if (now >= waitEnds && fleet.waits.empty()) break;
            wakeAt = std::min(wakeAt, waitEnds);
        }
        expireDueWaits(fleet, now);
        if (!fleet.waits.empty())
            wakeAt = std::min(wakeAt, saturatingAdd(fleet.waits.front().sentMono, saturatingAdd(fleet.wait, 1)));
        if (!fleet.freshOpen.empty()) wakeAt = std::min(wakeAt, fleet.freshOpen.front()->closeAt);
        waitAndDrain(fleet, saturatingSub(wakeAt, now), stopAt);
    }

    const std::int64_t stopMono = clockNanos(CLOCK_MONOTONIC);
    const std::int64_t stopReal = clockNanos(CLOCK_REALTIME);
    forEachSocket(fleet, [&](FlowSocket& socket) {
        drainSocketReceivedBefore(readerOf(fleet, socket), stopReal, saturatingAdd(stopMono, finalDrainNanos));
    });
    RunResult result;
    result.elapsedNanos = stopMono - started;
    // Sending ends when the next probe would have been due, or at the stop while more were to go.
    const std::int64_t nextDue = sendDue(start, next, fleet.targets, interval);
    const std::int64_t sendingEnds = next < sends ? std::max(stopMono, nextDue) : nextDue;
    result.targets.reserve(fleet.targets);
    for (std::size_t t = 0; t < fleet.targets; ++t) {
        TargetResult target{plan.targets[t], {}};
        target.flows.reserve(fleet.flows);
        for (std::size_t f = 0; f < fleet.flows; ++f) {
            ProbeRoute& route = fleet.route(t, f);
            expireWaits(route.tally, stopMono, fleet.wait, route.events.unanswered);
            closeRun(route.tally, stopMono, fleet.wait);
            recordPace(route.tally, {flowInterval, sendingEnds - started});
            FlowResult flow{std::nullopt, std::move(route.tally), fleet.fresh && f == 1, false};
            if (!flow.fresh) flow.sourcePort = fleet.kept[familySlot(plan.targets[t].peer.family())][f]->port;
            target.flows.push_back(std::move(flow));
        }
        result.targets.push_back(std::move(target));
    }
    result.droppedByHost = fleet.freshDropped;
    forEachSocket(fleet, [&](FlowSocket& socket) {
        noteSocketDrops(socket);
        result.droppedByHost += socket.dropped;
    });
    result.strays = fleet.strays;
    return result;
}

}  // namespace ramblet
