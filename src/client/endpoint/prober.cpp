// SPDX-License-Identifier: MIT
#include "prober.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "failure.hpp"
#include "familysizes.hpp"
#include "fd.hpp"
#include "interrupt.hpp"
#include "netaddr.hpp"
#include "probeloop.hpp"
#include "proberstore.hpp"
#include "quote.hpp"
#include "reloadrequest.hpp"
#include "targetlist.hpp"
#include "writeall.hpp"

namespace ramblet {

// The probe thread and the starting thread share this state. `targets` is atomic because reload
// writes it on the probe thread while proberTargetCount may read it elsewhere.
struct Prober {
    ProberSettings settings;
    std::vector<PingTarget> listed;  // the last list read whole
    ProberStore store;
    std::atomic<std::size_t> targets = 0;
    // Readable at Ctrl-C, SIGTERM and SIGHUP alike: what ends a run.
    UniqueFd stopWake;
    ReloadListener reloads;  // SIGHUP: read the targets again
    std::thread thread;
};

void ProberDeleter::operator()(Prober* prober) const {
    // The probe thread holds a raw pointer to this Prober, so the thread is joined before the
    // Prober is freed.
    if (prober->thread.joinable()) prober->thread.join();
    delete prober;
}

namespace {

void say(const std::string& line) { writeAll(STDERR_FILENO, "ramblet-ping: " + line + "\n"); }

// Adds an "s" to the word unless n is 1. For example, 1 gives "1 target" and 3 gives "3 targets".
std::string countText(std::size_t n, const std::string& what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The addresses `listed` names, each once, those that do not resolve or cannot carry the payload
// said on stderr and left out.
std::vector<RunTarget> resolved(const Prober& prober, const std::vector<PingTarget>& listed) {
    const ProberSettings& s = prober.settings;
    ResolvedTargets found = resolveTargets(listed, s.family, s.allAddresses);
    for (const UnresolvedTarget& unresolved : found.unresolved)
        say("cannot resolve " + printableHost(unresolved.host) + ": " + unresolved.reason + "; not probed");
    std::vector<RunTarget> targets;
    for (RunTarget& target : found.targets) {
        // The payload limit depends on each address's family. One address of a name may be dropped
        // while another address of the same name is kept.
        const std::int64_t most = maxPayloadOf(target.peer.family());
        if (static_cast<std::int64_t>(s.plan.size) > most) {
            say(endpointText(target.peer) + " cannot carry " + std::to_string(s.plan.size) + " bytes of payload (at most " +
                std::to_string(most) + "); not probed");
            continue;
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

// The targets listed again and resolved anew; the list read before when it cannot be read.
void reload(Prober& prober) {
    const ProberSettings& s = prober.settings;
    // Standard input was read to its end at the start: its targets stay, their names resolved anew.
    if (s.file != "-") {
        auto listed = listedTargets(s.typed, s.file, s.prefixes, targetBudget(s.plan.flows, s.plan.fresh));
        if (!listed) {
            say("cannot read the targets again: " + listed.error() + "; probing the " +
                countText(prober.targets, "target") + " as before");
            // A failed reading leaves the plan's targets and `listed` as they were.
            prober.store.noteReload(false);
            return;
        }
        prober.listed = std::move(*listed);
    }
    using Key = std::tuple<std::string, std::string, std::uint16_t>;
    std::set<Key> before;
    for (const RunTarget& target : prober.settings.plan.targets)
        before.emplace(target.typed, ipText(target.peer), portOf(target.peer));
    prober.settings.plan.targets = resolved(prober, prober.listed);
    std::size_t kept = 0;
    for (const RunTarget& target : prober.settings.plan.targets)
        kept += before.contains({target.typed, ipText(target.peer), portOf(target.peer)}) ? 1 : 0;
    const std::size_t now = prober.settings.plan.targets.size();
    prober.targets = now;
    prober.store.noteReload(true);
    say("targets read again: probing " + countText(now, "target") + " (" + std::to_string(kept) + " kept, " +
        std::to_string(now - kept) + " new, " + std::to_string(before.size() - kept) + " no longer listed)" +
        (s.file == "-" ? "; standard input is not read again" : ""));
}

RunStop stopOf(const Prober& prober) {
    // The descriptor is the epoll set that turns readable at an interrupt or a SIGHUP. The check
    // tells runProbes whether either has really happened.
    return {prober.stopWake.get(), [&prober] { return interrupted() || reloadPending(prober.reloads); }};
}

// Sleeps until a stop or a new reading is asked for: no target to probe, or no socket to probe with.
void idle(const Prober& prober) {
    // Checks the flags at least once a second, even when the descriptor does not turn readable.
    for (;;) {
        if (interrupted() || reloadPending(prober.reloads)) return;
        pollfd watched{prober.stopWake.get(), POLLIN, 0};
        ::poll(&watched, 1, 1000);
    }
}

// On each pass the store is told the current targets, and a run is opened if none is held. The
// first pass uses the run that startProber opened. The run is moved into runProbes and reset
// afterwards, so the next pass opens a new one with the targets read again. If no run can be
// opened, the thread idles until a stop or a reload.
void probeUntilStopped(Prober& prober, std::optional<OpenedRun> opened) {
    for (;;) {
        RunPlan& plan = prober.settings.plan;
        prober.store.setTargets(plan.targets, plan.flows, plan.socket.sourcePort);
        if (!opened && !plan.targets.empty()) {
            auto run = openRun(plan);
            if (run)
                opened = std::move(*run);
            else
                say(failureText(run.error()) + "; probing again when the targets are read again (SIGHUP)");
        }
        if (opened) {
            // The store's events are keyed by target and flow index only, so the source port is
            // ignored.
            const EventsFor events = [&prober](std::size_t target, std::size_t flow, std::optional<std::uint16_t>) {
                return prober.store.eventsFor(target, flow);
            };
            runProbes(std::move(*opened), events, stopOf(prober));
            opened.reset();
        } else {
            idle(prober);
        }
        prober.store.runStopped();
        // An interrupt ends the thread. Otherwise a pending reload is taken before the next pass.
        if (interrupted()) return;
        if (takeReload(prober.reloads)) reload(prober);
    }
}

}  // namespace

// The order is: list and resolve the targets, build the stop descriptor, open the first run, then
// start the thread. Any failure before the thread starts returns the reason, and the deleter then
// finds no thread to join.
std::expected<RunningProber, std::string> startProber(ProberSettings settings) {
    RunningProber prober(new Prober);
    prober->settings = std::move(settings);
    auto listed = listedTargets(prober->settings.typed, prober->settings.file, prober->settings.prefixes,
                                targetBudget(prober->settings.plan.flows, prober->settings.plan.fresh));
    if (!listed) return std::unexpected(listed.error());
    prober->listed = std::move(*listed);
    prober->settings.plan.targets = resolved(*prober, prober->listed);
    prober->targets = prober->settings.plan.targets.size();

    prober->stopWake = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!prober->stopWake) return std::unexpected(failureText(Failure{"wait for signals", errno}));
    prober->reloads = listenForReloads();
    // Both wake descriptors are added to one epoll set, so readiness on either makes stopWake
    // readable. A negative descriptor is not added.
    for (const int fd : {interruptWakeFd(), prober->reloads.fd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        if (fd >= 0) ::epoll_ctl(prober->stopWake.get(), EPOLL_CTL_ADD, fd, &event);
    }
    // Opened here, so that a port taken or an address not on this host stops the start.
    std::optional<OpenedRun> first;
    if (!prober->settings.plan.targets.empty()) {
        auto run = openRun(prober->settings.plan);
        if (!run) return std::unexpected(failureText(run.error()));
        first = std::move(*run);
    }
    Prober* running = prober.get();
    // The thread holds a raw pointer. RunningProber owns the Prober, and its deleter joins the
    // thread first, which keeps the pointer valid for the thread's whole life.
    prober->thread = std::thread([running, first = std::move(first)]() mutable {
        probeUntilStopped(*running, std::move(first));
    });
    return prober;
}

std::size_t proberTargetCount(const Prober& prober) { return prober.targets; }

std::string proberMetricsText(const Prober& prober) { return proberCountersText(prober.store.figures()); }

void stopProber(Prober& prober) {
    // probeUntilStopped returns only after interrupted(), so calling this earlier blocks until an
    // interrupt.
    if (prober.thread.joinable()) prober.thread.join();
}

}  // namespace ramblet
