// SPDX-License-Identifier: MIT
#include "probeloop.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include "familysizes.hpp"
#include "interrupt.hpp"
#include "limits.hpp"
#include "pacing.hpp"
#include "portwalk.hpp"
#include "probe.hpp"
#include "probesocket.hpp"
#include "saturating.hpp"
#include "targetbudget.hpp"
#include "udpsizes.hpp"

namespace ramblet {

// A socket of the run: one connected to the run's one target and flow; one per flow and family,
// shared by every target; or the fresh side's socket of one probe, kept until that probe's wait
// has run out.
struct FlowSocket {
    UniqueFd fd;
    int family = AF_UNSPEC;
    std::size_t flow = 0;  // the flow whose probes it sends and whose replies it hears
    std::optional<std::uint16_t> port;  // the source port it is bound to: kept sockets only
    std::int64_t closeAt = std::numeric_limits<std::int64_t>::max();  // monotonic; fresh sockets only
    bool connected = false;  // to the run's one target: what it drops is that target's
    std::uint64_t dropped = 0;          // what it dropped for want of room, when shared
    std::uint32_t socketDropTotal = 0;  // its running total, as last read
};

// A probe sent, whose wait ends `wait` after it left: the run's probes leave in order, so their
// waits end in the order they are queued.
struct PendingWait {
    std::int64_t sentMono = 0;
    std::size_t route = 0;
    std::uint64_t sequence = 0;
};

namespace {

std::unexpected<Failure> refused(std::string step, int error = 0) { return std::unexpected(Failure{std::move(step), error}); }

int familySlot(int family) { return family == AF_INET ? 0 : 1; }

}  // namespace

// Everything a run keeps: its plan, its routes (target × flow), the table that finds a target by
// address and port, its sockets and the waits still running.
struct OpenRun {
    const RunPlan* plan = nullptr;
    std::int64_t interval = 0;      // between one target's probes, held to the rate
    std::int64_t flowInterval = 0;  // between one flow's probes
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
    ReceiveRoom receive = makeReceiveRoom();
    // Room for a turn's sends, each stamped in a payload of its own; unwritten until used.
    std::unique_ptr<unsigned char[]> sendRoom;
    std::size_t size = 0;  // of each payload
    // The waits still running when routes are many; one route's tally keeps its own order.
    std::deque<PendingWait> waits;
    std::uint64_t strays = 0;
    std::uint64_t sharedDropped = 0;  // what sockets serving several targets dropped, once closed
    PortWalk portWalk;
    ProbeSocketSetup setup;

    ProbeRoute& route(std::size_t target, std::size_t flow) { return routes[target * flows + flow]; }
    FlowSocket& keptSocket(std::size_t target, std::size_t flow) {
        return *kept[familySlot(plan->targets[target].peer.family())][flow];
    }
};

void OpenRunDeleter::operator()(OpenRun* run) const { delete run; }

namespace {

using RunState = OpenRun;

SocketReader readerOf(RunState& run, FlowSocket& socket) {
    const RouteTable table{run.routes, run.flows, &run.targetAt, &run.strays};
    // What a socket connected to the run's one target drops is that target's; a shared one's, no
    // one target's.
    if (socket.connected) {
        PingTally& tally = run.routes.front().tally;
        return {socket.fd.get(), &run.receive, table, socket.flow, &tally.droppedByHost, &tally.socketDropTotal};
    }
    return {socket.fd.get(), &run.receive, table, socket.flow, &socket.dropped, &socket.socketDropTotal};
}

std::expected<void, Failure> watch(int poller, int fd, void* tag) {
    epoll_event event{};
    event.events = EPOLLIN;  // an entry in the error queue raises EPOLLERR, which is always reported
    event.data.ptr = tag;
    if (::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0) return refused("wait for replies", errno);
    return {};
}

// The one socket of a run of one target and flow, connected to it: it hears from no one else.
std::expected<void, Failure> openConnectedSocket(RunState& run, const RunPlan& plan) {
    const Endpoint& peer = plan.targets.front().peer;
    auto fd = openProbeSocket(peer, run.setup);
    if (!fd) return std::unexpected(fd.error());
    auto socket = std::make_unique<FlowSocket>(FlowSocket{std::move(*fd), peer.family(), 0, std::nullopt});
    socket->port = boundPort(socket->fd.get());
    socket->connected = true;
    if (const auto watched = watch(run.poller.get(), socket->fd.get(), socket.get()); !watched) return watched;
    run.kept[familySlot(peer.family())].push_back(std::move(socket));
    return {};
}

// The sockets every target's flows share: one per flow and family, bound to P+i with
// --source-port P, else to a port the kernel picks.
std::expected<void, Failure> openSharedSockets(RunState& run, const RunPlan& plan) {
    const std::size_t kept = run.fresh ? 1 : run.flows;
    const auto firstPort = plan.socket.sourcePort;
    if (firstPort && *firstPort + kept - 1 > 65535)
        return refused("use source ports " + std::to_string(*firstPort) + " to " + std::to_string(*firstPort + kept - 1) +
                       " (--source-port, --flows): ports end at 65535");
    bool present[2] = {false, false};
    for (const RunTarget& target : plan.targets) present[familySlot(target.peer.family())] = true;
    for (const int family : {AF_INET, AF_INET6}) {
        if (!present[familySlot(family)]) continue;
        for (std::size_t flow = 0; flow < kept; ++flow) {
            ProbeSocketSetup setup = run.setup;
            setup.ipv6Only = true;  // an IPv4 socket of the same flow holds the same port
            if (firstPort) setup.sourcePort = static_cast<std::uint16_t>(*firstPort + flow);
            auto fd = openFlowSocket(family, setup);
            if (!fd) return std::unexpected(fd.error());
            const std::optional<std::uint16_t> port = boundPort(fd->get());
            auto socket = std::make_unique<FlowSocket>(FlowSocket{std::move(*fd), family, flow, port});
            if (const auto watched = watch(run.poller.get(), socket->fd.get(), socket.get()); !watched) return watched;
            run.kept[familySlot(family)].push_back(std::move(socket));
        }
    }
    return {};
}

// A socket of the fresh side for one probe to a target of `family`, from a port of the walk that
// no socket of this run holds: the walk goes on past ports in use, a bounded number of them.
std::expected<std::unique_ptr<FlowSocket>, int> openFreshSocket(RunState& run, int family) {
    constexpr int triesPerProbe = 256;
    int error = EADDRINUSE;
    for (int tries = 0; tries < triesPerProbe; ++tries) {
        ProbeSocketSetup setup = run.setup;
        setup.ipv6Only = true;
        setup.sourcePort = nextPort(run.portWalk);
        auto fd = openFlowSocket(family, setup);
        if (fd) return std::make_unique<FlowSocket>(FlowSocket{std::move(*fd), family, 1, std::nullopt});
        error = fd.error().error;
        if (error != EADDRINUSE && error != EACCES) break;
    }
    return std::unexpected(error);
}

// What the socket dropped after the last datagram read, or with none read at all.
void noteSocketDrops(RunState& run, FlowSocket& socket) {
    const auto total = socketDrops(socket.fd.get());
    if (!total) return;
    if (socket.connected)
        noteHostDrops(run.routes.front().tally, *total);
    else
        addDropsSince(socket.dropped, socket.socketDropTotal, *total);
}

// Closes the fresh sockets whose probe's wait has run out by `now`, after taking what they hold.
void closeSpentFreshSockets(RunState& run, std::int64_t now) {
    while (!run.freshOpen.empty() && run.freshOpen.front()->closeAt <= now) {
        FlowSocket& socket = *run.freshOpen.front();
        drainSocket(readerOf(run, socket), drainBudget, std::numeric_limits<std::int64_t>::max());
        noteSocketDrops(run, socket);
        run.sharedDropped += socket.dropped;
        run.freshOpen.pop_front();  // closing it takes it out of the poller
    }
}

// A send the schedule has due: the target, and the probe's number among its sends, which
// picks its flow.
struct DueSend {
    std::size_t target = 0;
    std::uint64_t probe = 0;
};

// The socket probe `due` leaves from: its flow's own, or for the fresh side a new one, which
// `fresh` then holds (nothing when none could be opened: the probe is counted refused).
FlowSocket* socketFor(RunState& run, const DueSend& due, std::unique_ptr<FlowSocket>& fresh) {
    const std::size_t flow = static_cast<std::size_t>(due.probe % run.flows);
    if (!(run.fresh && flow == 1)) return &run.keptSocket(due.target, flow);
    ProbeRoute& route = run.route(due.target, flow);
    auto opened = openFreshSocket(run, route.target.peer.family());
    if (!opened) {
        // No socket, no probe: refused as a send the system refuses.
        const std::uint64_t sequence = countRefusedSend(route.tally, opened.error());
        if (route.events.sent) route.events.sent(sequence, opened.error());
        return nullptr;
    }
    fresh = std::move(*opened);
    return fresh.get();
}

// Sends the probes due, those that share a socket together, each on the flow whose turn it is;
// returns when the last one left (or was refused).
std::int64_t sendDue(RunState& run, std::span<const DueSend> due) {
    std::array<ProbeOrder, drainBudget> orders;
    std::array<std::size_t, drainBudget> routeIndex{};
    std::int64_t last = clockNanos(CLOCK_MONOTONIC);
    for (std::size_t next = 0; next < due.size();) {
        std::unique_ptr<FlowSocket> fresh;
        FlowSocket* socket = socketFor(run, due[next], fresh);
        if (!socket) {
            ++next;
            continue;
        }
        // The sends after it on the same kept socket go with it.
        std::size_t taken = 0;
        do {
            const DueSend& send = due[next + taken];
            routeIndex[taken] = send.target * run.flows + static_cast<std::size_t>(send.probe % run.flows);
            orders[taken] = {&run.routes[routeIndex[taken]], {run.sendRoom.get() + taken * run.size, run.size}};
            ++taken;
        } while (!fresh && next + taken < due.size() && taken < orders.size() &&
                 !(run.fresh && due[next + taken].probe % run.flows == 1) &&
                 &run.keptSocket(due[next + taken].target, static_cast<std::size_t>(due[next + taken].probe % run.flows)) == socket);
        sendRouteProbes(readerOf(run, *socket), std::span(orders.data(), taken), socket->connected);
        for (std::size_t k = 0; k < taken; ++k) {
            const ProbeSend& sent = orders[k].sent;
            const bool left = sent.send.error == 0;  // a refused probe, however explained, waits for nothing
            if (left && run.routes.size() > 1) run.waits.push_back({sent.send.times.mono, routeIndex[k], sent.sequence});
            if (fresh && left && watch(run.poller.get(), fresh->fd.get(), fresh.get())) {
                // Just past the probe's wait, so that a reply in time is read before the socket goes.
                fresh->closeAt = saturatingAdd(sent.send.times.mono, saturatingAdd(run.wait, 1));
                run.freshOpen.push_back(std::move(fresh));
            }
            last = sent.send.times.mono;
        }
        next += taken;
    }
    return last;
}

// Settles the probes whose wait has run out by `now`, telling those that went unanswered, and
// forgets the waits of probes answered already: no wake-up is due for them.
void expireDueWaits(RunState& run, std::int64_t now) {
    if (run.routes.size() == 1) {
        ProbeRoute& route = run.routes.front();
        expireWaits(route.tally, now, run.wait, route.events.unanswered);
        return;
    }
    while (!run.waits.empty()) {
        const PendingWait& pending = run.waits.front();
        ProbeRoute& route = run.routes[pending.route];
        if (saturatingSub(now, pending.sentMono) > run.wait) {
            expireWaits(route.tally, now, run.wait, route.events.unanswered);
        } else {
            const SentProbe* probe = rememberedProbe(route.tally, pending.sequence);
            if (probe && probe->waiting) return;
        }
        run.waits.pop_front();
    }
}

// When the next wait to run out ends, if one runs.
std::optional<std::int64_t> nextWaitEnd(const RunState& run) {
    if (run.routes.size() == 1) return nextWaitEnd(run.routes.front().tally, run.wait);
    if (run.waits.empty()) return std::nullopt;
    return saturatingAdd(run.waits.front().sentMono, run.wait);
}

// Every socket of the run, kept and fresh.
template <class Each>
void forEachSocket(RunState& run, Each&& each) {
    for (auto& family : run.kept)
        for (auto& socket : family) each(*socket);
    for (auto& socket : run.freshOpen) each(*socket);
}

// What `poller` has ready within `timeout` nanoseconds (0 when nothing came, -1 with errno).
// Kernels before 5.11 have no epoll_pwait2: there the poller itself is waited on with ppoll, which
// takes nanoseconds too, and then read without waiting.
int readyWithin(int poller, std::span<epoll_event> events, std::int64_t timeout) {
    static std::atomic<bool> noWaitInNanoseconds = false;
    const timespec wait = timespecOf(std::max<std::int64_t>(timeout, 0));
    const int most = static_cast<int>(events.size());
    if (!noWaitInNanoseconds) {
        const int ready = ::epoll_pwait2(poller, events.data(), most, &wait, nullptr);
        if (ready >= 0 || errno != ENOSYS) return ready;
        noWaitInNanoseconds = true;
    }
    pollfd watched{poller, POLLIN, 0};
    const int woke = ::ppoll(&watched, 1, &wait, nullptr);
    return woke <= 0 ? woke : ::epoll_wait(poller, events.data(), most, 0);
}

// Waits until a socket has something or the stop's descriptor turns readable, for at most
// `timeout`; takes from every socket that has, within the budget.
void waitAndDrain(RunState& run, std::int64_t timeout, std::int64_t stopAt) {
    constexpr int mostEvents = 64;
    epoll_event events[mostEvents];
    const int ready = readyWithin(run.poller.get(), events, timeout);
    for (int i = 0; i < ready; ++i)
        if (auto* socket = static_cast<FlowSocket*>(events[i].data.ptr))
            drainSocket(readerOf(run, *socket), drainBudget, stopAt, (events[i].events & EPOLLERR) != 0);
}

// A flow carries every flows-th probe of its target: that sizes what its tally remembers.
std::int64_t flowIntervalOf(std::int64_t interval, std::size_t flows) {
    const auto many = static_cast<std::int64_t>(flows);
    return interval > std::numeric_limits<std::int64_t>::max() / many ? std::numeric_limits<std::int64_t>::max()
                                                                      : interval * many;
}

// The rate a plan is held to: a run of one target has no cap, as ping has none.
double rateOf(const RunPlan& plan) { return plan.targets.size() >= 2 ? plan.rate : 0; }

std::expected<void, Failure> checkPlan(const RunPlan& plan) {
    if (plan.flows < 1 || plan.flows > mostFlows)
        return refused("probe over " + std::to_string(plan.flows) + " flows: from 1 to " + std::to_string(mostFlows) +
                       " (--flows)");
    if (plan.fresh && plan.flows != 1) return refused("compare a pinned flow with fresh ones over several flows (--fresh, --flows)");
    // The cap the target lists are held to as they are read, for whatever else names targets
    // (names of several addresses, the probe endpoint).
    TargetBudget budget = targetBudget(plan.flows, plan.fresh);
    if (const auto taken = takeTargets(budget, plan.targets.size()); !taken) return refused(taken.error());
    if (plan.sockets == SocketChoice::connected && (plan.targets.size() != 1 || plan.flows != 1 || plan.fresh))
        return refused("probe more than one target or flow through one connected socket");
    if (plan.size < probeHeaderSize || plan.size > static_cast<std::size_t>(maxPayloadIPv6))
        return refused("send probes of " + std::to_string(plan.size) + " bytes");
    for (const RunTarget& target : plan.targets)
        if (target.peer.family() != AF_INET && target.peer.family() != AF_INET6)
            return refused("probe " + target.typed + ": neither an IPv4 nor an IPv6 address");
    const std::int64_t interval = fleetInterval(plan.interval, plan.targets.size(), rateOf(plan));
    if (plan.fresh) {
        const std::uint64_t sockets = socketsWithinWait(plan.targets.size(), interval, plan.wait);
        if (sockets > maxFreshSockets)
            return refused("open a fresh socket for every probe: up to " +
                           (sockets == std::numeric_limits<std::uint64_t>::max() ? std::string("unboundedly many")
                                                                                 : std::to_string(sockets)) +
                           " would wait for replies at once (probes per second times the wait), more than " +
                           std::to_string(maxFreshSockets) + " (--fresh; lower --rate or -W)");
    }
    if (plan.tally == TallyForm::compact) {
        // A flow's compact tally remembers at most maxCompactWindow probes: one pushed out while its
        // wait still runs would be counted lost though its reply may yet come.
        const std::int64_t flowInterval = flowIntervalOf(interval, plan.fresh ? 2 : static_cast<std::size_t>(plan.flows));
        if (flowInterval <= 0 || plan.wait / flowInterval + 1 > static_cast<std::int64_t>(PingTally::maxCompactWindow))
            return refused("keep more than " + std::to_string(PingTally::maxCompactWindow) +
                           " probes of a flow waiting for replies at once (-W is too long for -i; lower -W or raise -i)");
    }
    return {};
}

// Room for every socket the run may hold at once: the fresh ones come on top of the rest.
void allowOpenSockets(std::uint64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &limit);  // refused or not, the run goes on: a socket too many fails its probe alone
}

// The probe whose reply a flood paced by its replies waits for, while it waits.
struct AwaitedReply {
    bool awaiting = false;
    std::uint64_t sequence = 0;
};

// Whether the probe a flood waits for has its reply.
bool replyIsIn(const RunState& run, const AwaitedReply& awaited) {
    if (!awaited.awaiting) return false;
    const SentProbe* probe = rememberedProbe(run.routes.front().tally, awaited.sequence);
    return probe && probe->replied;
}

}  // namespace

RunStop interruptStop() { return {interruptWakeFd(), interrupted}; }

void shapePlan(RunPlan& plan, bool asMany) {
    const bool single = !asMany && plan.targets.size() == 1 && plan.flows == 1 && !plan.fresh;
    plan.sockets = single ? SocketChoice::connected : SocketChoice::perFlow;
    plan.tally = single ? TallyForm::exact : TallyForm::compact;
    plan.pacing = !single ? Pacing::spread : plan.flood && plan.interval == 0 ? Pacing::byReplies : Pacing::grid;
}

std::expected<OpenedRun, Failure> openRun(const RunPlan& plan) {
    if (const auto checked = checkPlan(plan); !checked) return std::unexpected(checked.error());
    OpenedRun opened(new OpenRun);
    RunState& run = *opened;
    run.plan = &plan;
    run.targets = plan.targets.size();
    run.fresh = plan.fresh;
    run.flows = plan.fresh ? 2 : static_cast<std::size_t>(plan.flows);
    run.wait = plan.wait;
    run.setup = probeSocketSetup(plan.socket);
    run.size = plan.size;
    run.sendRoom = std::make_unique_for_overwrite<unsigned char[]>(plan.size * drainBudget);
    run.interval = fleetInterval(plan.interval, run.targets, rateOf(plan));
    run.flowInterval = flowIntervalOf(run.interval, run.flows);
    for (std::size_t t = 0; t < run.targets; ++t)
        if (!run.targetAt.emplace(*endpointKey(plan.targets[t].peer), t).second)
            return refused("probe " + plan.targets[t].typed + " twice: a target is listed once");
    if (plan.fresh) {
        allowOpenSockets(maxFreshSockets + 2 * run.flows + 64);
        run.portWalk = shuffledPortWalk(ephemeralPortRange(), std::random_device{}());
    }
    run.poller = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!run.poller) return refused("wait for replies", errno);
    const auto sockets = plan.sockets == SocketChoice::connected ? openConnectedSocket(run, plan) : openSharedSockets(run, plan);
    if (!sockets) return std::unexpected(sockets.error());
    return opened;
}

std::expected<RunResult, Failure> runProbes(const RunPlan& plan, const EventsFor& eventsFor, const RunStop& stop) {
    auto opened = openRun(plan);
    if (!opened) return std::unexpected(opened.error());
    return runProbes(std::move(*opened), eventsFor, stop);
}

RunResult runProbes(OpenedRun opened, const EventsFor& eventsFor, const RunStop& stop) {
    RunState& run = *opened;
    const RunPlan& plan = *run.plan;
    const std::int64_t interval = run.interval;
    const std::int64_t flowInterval = run.flowInterval;
    if (stop.fd >= 0) (void)watch(run.poller.get(), stop.fd, nullptr);  // unwatched, a stop is still seen at each wake-up
    const std::uint8_t mark = static_cast<std::uint8_t>(plan.socket.tos.value_or(0));
    run.routes.reserve(run.targets * run.flows);
    for (std::size_t t = 0; t < run.targets; ++t)
        for (std::size_t f = 0; f < run.flows; ++f) {
            const ProbeTarget probed{plan.targets[t].peer, newStreamId(), mark};
            const bool freshSide = run.fresh && f == 1;
            const std::optional<std::uint16_t> port =
                freshSide ? std::nullopt : run.kept[familySlot(plan.targets[t].peer.family())][f]->port;
            PingTally tally = plan.tally == TallyForm::compact ? compactTally(run.wait, flowInterval) : PingTally{};
            run.routes.push_back(ProbeRoute{probed, run.wait, std::move(tally), eventsFor ? eventsFor(t, f, port) : ProbeEvents{}});
        }

    const std::uint64_t count = plan.count > 0 ? static_cast<std::uint64_t>(plan.count) : 0;
    const std::uint64_t preload = static_cast<std::uint64_t>(std::max<std::int64_t>(plan.preload, 0));
    const bool spread = plan.pacing == Pacing::spread;
    // With untilAnswered, a target is done at its first answer, and the run once every target is:
    // targets never stop having answered, so one pass over them serves the whole run.
    const auto answered = [&](std::size_t t) {
        for (std::size_t f = 0; f < run.flows; ++f)
            if (run.route(t, f).tally.received) return true;
        return false;
    };
    std::size_t answeredUpTo = 0;
    const auto everyTargetDone = [&] {
        if (!plan.untilAnswered) return false;
        while (answeredUpTo < run.targets && answered(answeredUpTo)) ++answeredUpTo;
        return answeredUpTo == run.targets;
    };
    // Done sending: spread, when every target had its count of sends; otherwise when the one
    // target's count of numbers is used up (`pending` more to be taken this turn), a send the full
    // queue refused going again.
    const auto moreToSend = [&](const Schedule& schedule, std::uint64_t pending = 0) {
        if (everyTargetDone()) return false;
        if (count == 0) return true;
        return spread ? schedule.sends < count * run.targets : run.routes.front().tally.nextSequence + pending < count;
    };
    const std::int64_t started = clockNanos(CLOCK_MONOTONIC);
    Schedule schedule = makeSchedule(plan.pacing, run.targets, interval, started, rateOf(plan));
    const std::int64_t stopAt = plan.deadline ? saturatingAdd(started, plan.deadline) : std::numeric_limits<std::int64_t>::max();
    const auto stopAsked = [&stop] { return stop.asked && stop.asked(); };
    std::int64_t lastSend = started;
    AwaitedReply awaited;
    while (!stopAsked() && run.targets > 0) {
        std::int64_t now = clockNanos(CLOCK_MONOTONIC);
        if (now >= stopAt) break;
        // Only the count of probes waiting changes: the verdict on a reply still queued goes by
        // the kernel's receive stamp, however late the client reads it.
        expireDueWaits(run, now);
        closeSpentFreshSockets(run, now);
        if (takeFiguresRequest())
            for (const ProbeRoute& route : run.routes)
                if (route.events.figuresAsked) route.events.figuresAsked(route.tally);
        if (replyIsIn(run, awaited)) replyCame(schedule, now), awaited.awaiting = false;
        // What the schedule has due by now goes out together, within the budget and what the
        // rate lets go: the targets of a spread run share an interval. One target's probes due at
        // once (a preload, no interval) go one a turn, each followed by a look at the replies, so
        // that a burst of its own never overflows the path or the echo.
        std::array<DueSend, drainBudget> due;
        const std::size_t mostAtOnce =
            spread ? static_cast<std::size_t>(std::min<std::uint64_t>(due.size(), sendsAllowed(schedule, now))) : 1;
        std::size_t dueCount = 0;
        while (dueCount < mostAtOnce && moreToSend(schedule, dueCount) && nextSendDue(schedule) <= now) {
            const std::size_t target = nextSendTarget(schedule);
            const std::uint64_t numbered = run.routes.front().tally.nextSequence + dueCount;
            // An answered target's turn passes unused, so the others keep their pace.
            if (!(plan.untilAnswered && spread && answered(target)))
                due[dueCount++] = {target, spread ? schedule.sends / run.targets : numbered};
            takeSend(schedule, now, numbered + 1 < preload);
        }
        if (dueCount) {
            const std::uint64_t refusedBefore = run.routes.front().tally.errors;
            lastSend = sendDue(run, std::span(due.data(), dueCount));
            if (plan.pacing == Pacing::byReplies)
                awaited = {run.routes.front().tally.errors == refusedBefore, run.routes.front().tally.nextSequence - 1};
            now = clockNanos(CLOCK_MONOTONIC);
        }
        std::int64_t wakeAt = stopAt;
        if (moreToSend(schedule)) {
            wakeAt = std::min(wakeAt, sendWake(schedule));
        } else {
            std::uint64_t waiting = 0;
            for (const ProbeRoute& route : run.routes) waiting += route.tally.waiting;
            // Every probe answered: the fresh sockets still open have served their probe.
            if (waiting == 0) break;
            // Just past the last probe's wait, so that it counts as run out, not as cut short.
            const std::int64_t waitEnds = saturatingAdd(lastSend, saturatingAdd(run.wait, 1));
            if (now >= waitEnds) break;
            wakeAt = std::min(wakeAt, waitEnds);
        }
        // Told as it happens, not at the next send: wake when the oldest wait runs out.
        expireDueWaits(run, now);
        if (const auto ends = nextWaitEnd(run)) wakeAt = std::min(wakeAt, saturatingAdd(*ends, 1));
        if (!run.freshOpen.empty()) wakeAt = std::min(wakeAt, run.freshOpen.front()->closeAt);
        waitAndDrain(run, saturatingSub(wakeAt, now), stopAt);
    }

    const std::int64_t stopMono = clockNanos(CLOCK_MONOTONIC);
    const std::int64_t stopReal = clockNanos(CLOCK_REALTIME);
    forEachSocket(run, [&](FlowSocket& socket) {
        drainSocketReceivedBefore(readerOf(run, socket), stopReal, saturatingAdd(stopMono, finalDrainNanos));
    });
    RunResult result;
    result.elapsedNanos = stopMono - started;
    // Sending ends when the next probe would have been due, or at the stop while more were to go:
    // a schedule kept gives the rate asked exactly. A flood paced by its replies asks no rate, nor
    // does a preload, whose burst no rate describes.
    const std::int64_t nextDue = nextSendDue(schedule);
    const std::int64_t sendingEnds = moreToSend(schedule) ? std::max(stopMono, nextDue) : nextDue;
    const bool ratelessStart = plan.pacing == Pacing::byReplies || plan.preload > 1;
    result.targets.reserve(run.targets);
    for (std::size_t t = 0; t < run.targets; ++t) {
        TargetResult target{plan.targets[t], {}};
        target.flows.reserve(run.flows);
        for (std::size_t f = 0; f < run.flows; ++f) {
            ProbeRoute& route = run.route(t, f);
            expireWaits(route.tally, stopMono, run.wait, route.events.unanswered);
            closeRun(route.tally, stopMono, run.wait);
            const bool freshSide = run.fresh && f == 1;
            if (!freshSide && run.keptSocket(t, f).connected) noteSocketDrops(run, run.keptSocket(t, f));
            recordPace(route.tally, {ratelessStart ? 0 : flowInterval, sendingEnds - started});
            // What the route held goes as its result is made, so that the result of a run of many
            // targets does not hold two of everything at its end.
            route.events = {};
            FlowResult flow{std::nullopt, std::move(route.tally), freshSide};
            if (!freshSide) flow.sourcePort = run.keptSocket(t, f).port;
            target.flows.push_back(std::move(flow));
        }
        result.targets.push_back(std::move(target));
    }
    result.droppedByHost = run.sharedDropped;
    forEachSocket(run, [&](FlowSocket& socket) {
        if (socket.connected) return;
        noteSocketDrops(run, socket);
        result.droppedByHost += socket.dropped;
    });
    result.strays = run.strays;
    return result;
}

}  // namespace ramblet
