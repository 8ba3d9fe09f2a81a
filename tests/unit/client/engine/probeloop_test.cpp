// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "harness.hpp"
#include "interrupt.hpp"
#include "limits.hpp"
#include "probe.hpp"
#include "probeloop.hpp"
#include "runplan.hpp"

namespace ramblet::test {
namespace {

// A run of one target over one flow, as a plain command line makes it: its counts, interval,
// wait and deadline from `configure`.
RunPlan planTo(const Endpoint& to, const std::function<void(RunPlan&)>& configure = {}) {
    RunPlan plan;
    plan.targets = {RunTarget{endpointText(to), to}};
    if (configure) configure(plan);
    shapePlan(plan, false);
    return plan;
}

// What a run of one target and flow counted, and how long it took.
struct OneRun {
    PingTally tally;
    std::int64_t elapsedNanos = 0;
};

OneRun runOne(const RunPlan& plan, ProbeEvents events) {
    const auto run = runProbes(plan, [&events](std::size_t, std::size_t, std::optional<std::uint16_t>) { return events; });
    EXPECT_TRUE(run) << (run ? "" : run.error().step);
    if (!run) return {};
    return {run->targets.front().flows.front().tally, run->elapsedNanos};
}

// No datagram goes to port 0: every send is refused; a counted run still ends, every probe an error.
TEST(PingRun, ARunWhoseSendsAreAlwaysRefusedStillEnds) {
    RunPlan plan;
    plan.targets = {RunTarget{"port 0", loopback4(0)}};
    plan.count = 3;
    plan.interval = 1'000'000;
    plan.deadline = 10'000'000'000;  // a bound for the test, not what ends the run
    shapePlan(plan, true);  // unconnected, so that each send names its destination
    std::vector<std::uint64_t> refused;
    ProbeEvents events;
    events.sent = [&](std::uint64_t sequence, int error) {
        EXPECT_EQ(error, EINVAL);
        refused.push_back(sequence);
    };
    const OneRun run = runOne(plan, events);
    EXPECT_EQ(refused, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(run.tally.errors, 3u);
    EXPECT_EQ(run.tally.transmitted, 0u);
    EXPECT_LT(run.elapsedNanos, std::chrono::nanoseconds(std::chrono::seconds(5)).count());
}

// An echo on 127.0.0.1, served by a thread of the test, that answers the probes `answers` picks
// (by the sequence in their header) and stays silent to the rest.
class PickyEcho {
public:
    explicit PickyEcho(std::function<bool(std::uint64_t)> answers) : answers_(std::move(answers)) {
        thread_ = std::thread([this] {
            while (!stop_)
                if (auto got = socket_.receive(5ms)) {
                    const auto* bytes = reinterpret_cast<const unsigned char*>(got->payload.data());
                    const auto header = readProbeHeader({bytes, got->payload.size()});
                    if (header && answers_(header->sequence)) socket_.sendTo(got->from, got->payload);
                }
        });
    }
    ~PickyEcho() {
        stop_ = true;
        thread_.join();
    }
    Endpoint endpoint() const { return loopback4(portOf(socket_.local())); }

private:
    UdpClient socket_{loopback4(0)};
    std::function<bool(std::uint64_t)> answers_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

OneRun runAgainst(const PickyEcho& echo, const std::function<void(RunPlan&)>& configure, ProbeEvents events) {
    return runOne(planTo(echo.endpoint(), configure), std::move(events));
}

TEST(PingRun, EachProbeWhoseWaitRunsOutIsToldOnceTheLastOneToo) {
    PickyEcho echo([](std::uint64_t sequence) { return sequence % 2 == 0 && sequence != 6; });
    const auto settings = [](RunPlan& plan) {
        plan.count = 8;
        plan.interval = 20'000'000;
        plan.wait = 50'000'000;
        plan.deadline = 20'000'000'000;  // a bound for the test
    };
    std::vector<std::uint64_t> ranOut;
    ProbeEvents events;
    events.unanswered = [&](std::uint64_t sequence) { ranOut.push_back(sequence); };
    const OneRun run = runAgainst(echo, settings, events);
    EXPECT_EQ(ranOut, (std::vector<std::uint64_t>{1, 3, 5, 6, 7}));
    EXPECT_EQ(run.tally.lost(), 5u);
    EXPECT_EQ(run.tally.unansweredWhenStopped, 0u);
}

TEST(PingRun, APreloadGoesAtOnceAndThenTheIntervalHolds) {
    PickyEcho echo([](std::uint64_t) { return true; });
    struct Case {
        std::int64_t preload, count;
        std::uint64_t sentByDeadline;
    };
    // The interval is far beyond the deadline: only what goes at once is sent.
    for (const Case c : {Case{5, 5, 5}, Case{3, 5, 3}, Case{0, 5, 1}, Case{8, 4, 4}}) {
        const std::int64_t interval = 60'000'000'000;
        const auto settings = [&](RunPlan& plan) {
            plan.preload = c.preload;
            plan.count = c.count;
            plan.interval = interval;
            plan.deadline = 2'000'000'000;
        };
        const OneRun run = runAgainst(echo, settings, {});
        EXPECT_EQ(run.tally.transmitted, c.sentByDeadline) << "-l " << c.preload << " -c " << c.count;
        EXPECT_EQ(run.tally.received, c.sentByDeadline) << "-l " << c.preload << " -c " << c.count;
        // A burst asks for no rate that the rate sent could be held against.
        ASSERT_TRUE(run.tally.pace.has_value());
        EXPECT_EQ(run.tally.pace->interval, c.preload > 1 ? 0 : interval) << "-l " << c.preload;
    }
}

TEST(PingRun, AFloodPacesByRepliesOnlyWithoutAnIntervalOfItsOwn) {
    const auto pacedByReplies = [](const RunPlan& plan) { return plan.pacing == Pacing::byReplies; };
    const auto flood = [](std::int64_t interval) {
        return planTo(loopback4(9), [interval](RunPlan& plan) {
            plan.flood = true;
            plan.interval = interval;
        });
    };
    EXPECT_TRUE(pacedByReplies(flood(0)));
    EXPECT_FALSE(pacedByReplies(flood(10'000'000)));
    EXPECT_FALSE(pacedByReplies(flood(RunPlan{}.interval)));
    const RunPlan plain = planTo(loopback4(9));
    EXPECT_FALSE(pacedByReplies(plain));
}

TEST(PingRun, ASilentPeerGetsAFloodProbeEveryTenMilliseconds) {
    PickyEcho silent([](std::uint64_t) { return false; });
    const auto settings = [](RunPlan& plan) {
        plan.flood = true;
        plan.interval = 0;
        plan.deadline = 500'000'000;
    };
    const OneRun run = runAgainst(silent, settings, {});
    // The pace cannot go beyond one per 10 ms (the grid starts afresh only after a stall); a
    // slow machine sends fewer, but many more than the one a second the interval would give.
    EXPECT_LE(run.tally.transmitted, 51u);
    EXPECT_GE(run.tally.transmitted, 5u);
}

// A run until stopped ends when its stop's descriptor turns readable and the stop says so: here a
// requester's connection that closes. Bytes it sends on the way wake the run but do not end it.
TEST(PingRun, ARunEndsWhenItsRequesterLeaves) {
    PickyEcho echo([](std::uint64_t) { return true; });
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const UniqueFd served(ends[0]);
    UniqueFd requester(ends[1]);
    const RunStop stop{served.get(), [&served] {
                           char byte = 0;
                           const ssize_t got = ::recv(served.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                           if (got > 0) ::recv(served.get(), &byte, 1, MSG_DONTWAIT);  // more of a request: not a stop
                           return got == 0;
                       }};
    const RunPlan plan = planTo(echo.endpoint(), [](RunPlan& until) {
        until.interval = 10'000'000;
        until.deadline = 20'000'000'000;  // a bound for the test, not what ends the run
    });
    std::atomic<bool> spoke = false;
    std::atomic<std::uint64_t> sentSinceSpoke = 0;
    std::thread leaving([&] {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(::send(requester.get(), "x", 1, MSG_NOSIGNAL), 1);
        spoke = true;
        std::this_thread::sleep_for(100ms);
        requester = UniqueFd();
    });
    ProbeEvents events;
    events.sent = [&](std::uint64_t, int) { sentSinceSpoke += spoke ? 1 : 0; };
    const auto run = runProbes(plan, [&events](std::size_t, std::size_t, std::optional<std::uint16_t>) { return events; }, stop);
    leaving.join();
    EXPECT_GT(sentSinceSpoke, 0u) << "the run went on after the requester spoke";
    ASSERT_TRUE(run);
    const PingTally& tally = run->targets.front().flows.front().tally;
    EXPECT_LT(run->elapsedNanos, std::chrono::nanoseconds(10s).count());
    EXPECT_EQ(tally.received + tally.unansweredWhenStopped + tally.lost(), tally.transmitted);
}

TEST(PingRun, SigquitAsksForTheFiguresAndTheRunGoesOn) {
    catchInterrupt();
    catchFiguresRequest();
    PickyEcho echo([](std::uint64_t) { return true; });
    const auto settings = [](RunPlan& plan) {
        plan.count = 6;
        plan.interval = 10'000'000;
        plan.deadline = 20'000'000'000;  // a bound for the test
    };
    std::vector<std::uint64_t> transmittedWhenAsked;
    ProbeEvents events;
    events.sent = [](std::uint64_t sequence, int) {
        if (sequence == 2) ::raise(SIGQUIT);
    };
    events.figuresAsked = [&](const PingTally& tally) { transmittedWhenAsked.push_back(tally.transmitted); };
    const OneRun run = runAgainst(echo, settings, events);
    EXPECT_EQ(transmittedWhenAsked, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(run.tally.transmitted, 6u);
    EXPECT_FALSE(interrupted());
}

// Many targets and flows in one run, against the real ramblet and against peers that
// misbehave, over loopback: every figure per target and flow.

// What one target and flow was told, as the front end would hear it.
struct Told {
    std::uint64_t sent = 0, refused = 0, replies = 0, answers = 0, unanswered = 0;
    std::vector<std::uint64_t> erroredProbes;  // the probes errors were charged to
    std::optional<std::uint16_t> sourcePort;   // as told before the first probe
};

// Events per target and flow, each into its own entry.
struct Recorder {
    std::vector<Told> told;
    std::size_t flows = 1;
    std::vector<std::pair<std::size_t, std::size_t>> asked;

    Recorder(std::size_t targets, std::size_t flowCount) : told(targets * flowCount), flows(flowCount) {}
    Told& at(std::size_t target, std::size_t flow) { return told[target * flows + flow]; }

    EventsFor eventsFor() {
        return [this](std::size_t target, std::size_t flow, std::optional<std::uint16_t> sourcePort) {
            asked.emplace_back(target, flow);
            Told* into = &at(target, flow);
            into->sourcePort = sourcePort;
            ProbeEvents events;
            events.sent = [into](std::uint64_t, int error) { ++(error ? into->refused : into->sent); };
            events.reply = [into](const ReplyEvent& reply) {
                ++into->replies;
                if (reply.counted && reply.counted->verdict.kind == ReplyKind::answer) ++into->answers;
            };
            events.error = [into](const ErrorEvent& error) {
                into->erroredProbes.push_back(error.sequence.value_or(~std::uint64_t{0}));
            };
            events.unanswered = [into](std::uint64_t) { ++into->unanswered; };
            return events;
        };
    }
};

// The timing of a run over many targets.
struct Timing {
    std::int64_t count = 0;
    std::chrono::milliseconds interval = 20ms;
    std::chrono::milliseconds wait = 1000ms;
};

Timing settingsFor(std::int64_t count, std::chrono::milliseconds interval = 20ms, std::chrono::milliseconds wait = 1000ms) {
    return {count, interval, wait};
}

// `plan` as a target list makes it, with `timing`.
RunPlan fleetPlan(RunPlan plan, const Timing& timing) {
    plan.count = timing.count;
    plan.interval = std::chrono::nanoseconds(timing.interval).count();
    plan.wait = std::chrono::nanoseconds(timing.wait).count();
    plan.deadline = std::chrono::nanoseconds(20s).count();  // a bound on a run that goes wrong, far beyond what these take
    shapePlan(plan, true);
    return plan;
}

std::expected<RunResult, Failure> runFleet(const RunPlan& plan, const Timing& timing, const EventsFor& eventsFor) {
    return runProbes(fleetPlan(plan, timing), eventsFor);
}

RunTarget target(const Endpoint& peer) { return {endpointText(peer), peer}; }

// A peer that plays the echo by hand: it answers each probe from its own socket, and before that
// from `extra` sockets of its choosing (another port, another address), for `probes` probes or
// until the bound runs out. It notes the source port of every probe.
class HandEcho {
public:
    HandEcho(const Endpoint& bindTo, std::vector<Endpoint> extraFrom, std::size_t probes)
        : socket_(bindTo), probes_(probes) {
        for (const Endpoint& from : extraFrom) extra_.push_back(std::make_unique<UdpClient>(from));
        thread_ = std::thread([this] { serve(); });
    }
    ~HandEcho() { finish(); }
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    Endpoint local() const { return socket_.local(); }
    const std::vector<std::uint16_t>& sourcePorts() const { return sourcePorts_; }

private:
    void serve() {
        const auto until = Clock::now() + 15s;
        while (sourcePorts_.size() < probes_ && Clock::now() < until) {
            const auto got = socket_.receive(500ms);
            if (!got) continue;
            sourcePorts_.push_back(portOf(got->from));
            // The wrong ones first: once the right reply is in, the run may end.
            for (const auto& other : extra_) other->sendTo(got->from, got->payload);
            socket_.sendTo(got->from, got->payload);
        }
    }

    UdpClient socket_;
    std::vector<std::unique_ptr<UdpClient>> extra_;
    std::size_t probes_;
    std::vector<std::uint16_t> sourcePorts_;
    std::thread thread_;
};

struct FamilyCase {
    const char* name;
    int family;
    const char* one;    // the first target's address
    const char* other;  // the second target's, or the first's again with another service's port
};

class FleetFamilies : public ::testing::TestWithParam<FamilyCase> {};

Endpoint loopbackOf(int family, std::uint16_t port, const char* address) {
    return family == AF_INET ? loopback4(port, address) : loopback6(port, address);
}

// Three targets, one of which nobody listens at: the two that answer are counted exactly, each on
// its own; the port unreachable errors go to the third alone, each charged to its probe, though
// the three share a socket and the errors fail the others' sends on the way.
TEST_P(FleetFamilies, ThreeTargetsAreCountedEachOnItsOwnAndAClosedPortsErrorsGoToIt) {
    const FamilyCase& c = GetParam();
    Service first = startService();
    Service second = startService();
    const std::uint16_t closed = freePort();
    const std::uint16_t otherPort = c.family == AF_INET ? first.port : second.port;
    RunPlan plan;
    plan.targets = {target(loopbackOf(c.family, first.port, c.one)), target(loopbackOf(c.family, otherPort, c.other)),
                    target(loopbackOf(c.family, closed, c.one))};
    constexpr std::int64_t count = 6;
    Recorder recorder(3, 1);
    const auto run = runFleet(plan, settingsFor(count), recorder.eventsFor());
    ASSERT_TRUE(run) << run.error().step;
    ASSERT_EQ(run->targets.size(), 3u);
    EXPECT_EQ(recorder.asked, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 0}, {2, 0}}));
    for (std::size_t t = 0; t < 2; ++t) {
        SCOPED_TRACE(plan.targets[t].typed);
        const TargetResult& result = run->targets[t];
        EXPECT_EQ(result.target.typed, plan.targets[t].typed);
        ASSERT_EQ(result.flows.size(), 1u);
        const PingTally& tally = result.flows[0].tally;
        EXPECT_EQ(tally.transmitted, count);
        EXPECT_EQ(tally.received, count);
        EXPECT_EQ(tally.lost(), 0u);
        EXPECT_EQ(tally.errors, 0u);
        EXPECT_EQ(tally.duplicates + tally.strays + tally.late + tally.corrupted, 0u);
        EXPECT_EQ(tally.roundTrips.samples, count);
        EXPECT_TRUE(tally.roundTrips.histogram) << "a fleet's tally is of the compact form";
        EXPECT_TRUE(result.flows[0].sourcePort);
        const Told& told = recorder.at(t, 0);
        EXPECT_EQ(told.sent, count);
        EXPECT_EQ(told.answers, count);
        EXPECT_TRUE(told.erroredProbes.empty());
    }
    const PingTally& closedTally = run->targets[2].flows[0].tally;
    EXPECT_EQ(closedTally.received, 0u);
    EXPECT_EQ(closedTally.transmitted, count);
    EXPECT_EQ(closedTally.errors, count);
    std::vector<std::uint64_t> charged = recorder.at(2, 0).erroredProbes;
    std::sort(charged.begin(), charged.end());
    EXPECT_EQ(charged, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(recorder.at(2, 0).replies, 0u);
    EXPECT_EQ(run->strays, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, FleetFamilies,
                         ::testing::Values(FamilyCase{"IPv4", AF_INET, "127.0.0.1", "127.0.0.2"},
                                           FamilyCase{"IPv6", AF_INET6, "::1", "::1"}),
                         [](const auto& param) { return std::string(param.param.name); });

// A reply from the target's address but another port, or from an address no target has, is
// nobody's reply: it is a stray of the run, and the target's own count stays exact.
TEST(Fleet, RepliesFromAnotherPortOrNoTargetAreStraysOfTheRun) {
    constexpr std::int64_t count = 4;
    HandEcho peer(loopback4(0), {loopback4(0), loopback4(0, "127.0.0.5")}, count);
    Service echo = startService();
    RunPlan plan;
    plan.targets = {target(peer.local()), target(loopback4(echo.port, "127.0.0.3"))};
    Recorder recorder(2, 1);
    const auto run = runFleet(plan, settingsFor(count, 50ms), recorder.eventsFor());
    peer.finish();
    ASSERT_TRUE(run) << run.error().step;
    for (const TargetResult& result : run->targets) {
        SCOPED_TRACE(result.target.typed);
        const PingTally& tally = result.flows[0].tally;
        EXPECT_EQ(tally.transmitted, count);
        EXPECT_EQ(tally.received, count);
        EXPECT_EQ(tally.duplicates, 0u);
        EXPECT_EQ(tally.strays, 0u);
        EXPECT_EQ(tally.errors, 0u);
    }
    EXPECT_EQ(recorder.at(0, 0).replies, count);
    EXPECT_EQ(recorder.at(1, 0).replies, count);
    EXPECT_EQ(run->strays, 2 * count);
}

// Each flow is a source port of its own, and a target's probes take the flows in turn.
TEST(Fleet, FlowsTakeATargetsProbesInTurnEachFromItsOwnPort) {
    constexpr std::int64_t count = 12;
    constexpr int flows = 4;
    HandEcho peer(loopback4(0), {}, count);
    Service echo = startService();
    RunPlan plan;
    plan.targets = {target(peer.local()), target(loopback4(echo.port))};
    plan.flows = flows;
    Recorder recorder(2, flows);
    const auto run = runFleet(plan, settingsFor(count, 10ms), recorder.eventsFor());
    peer.finish();
    ASSERT_TRUE(run) << run.error().step;
    std::vector<std::uint16_t> ports;
    for (const FlowResult& flow : run->targets[0].flows) {
        ASSERT_TRUE(flow.sourcePort);
        ports.push_back(*flow.sourcePort);
        EXPECT_EQ(flow.tally.transmitted, count / flows);
        EXPECT_EQ(flow.tally.received, count / flows);
        EXPECT_FALSE(flow.fresh);
    }
    EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), std::size_t{flows});
    // On the wire: probe j from flow j mod 4's port.
    std::vector<std::uint16_t> expected;
    for (std::int64_t j = 0; j < count; ++j) expected.push_back(ports[static_cast<std::size_t>(j % flows)]);
    EXPECT_EQ(peer.sourcePorts(), expected);
    // Both targets' flows are the same sockets.
    for (std::size_t f = 0; f < flows; ++f) {
        EXPECT_EQ(run->targets[1].flows[f].sourcePort, run->targets[0].flows[f].sourcePort);
        EXPECT_EQ(run->targets[1].flows[f].tally.received, count / flows);
        EXPECT_EQ(recorder.at(1, f).answers, count / flows);
        // The events knew the port before the first probe.
        EXPECT_EQ(recorder.at(0, f).sourcePort, run->targets[0].flows[f].sourcePort);
    }
}

// With --source-port P, flow i leaves from P + i. P is one the system just had free; when another
// test takes one of the four meanwhile, another P is tried.
TEST(Fleet, ASourcePortGivesTheFlowsConsecutivePorts) {
    constexpr int flows = 3;
    Service echo = startService();
    RunPlan plan;
    plan.targets = {target(loopback4(echo.port)), target(loopback6(echo.port))};
    plan.flows = flows;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::uint16_t base = freePort();
        if (base > 65535 - flows) continue;
        plan.socket.sourcePort = base;
        const auto run = runFleet(plan, settingsFor(flows, 10ms), {});
        if (!run && run.error().error == EADDRINUSE) continue;
        ASSERT_TRUE(run) << run.error().step;
        for (const TargetResult& result : run->targets)
            for (int f = 0; f < flows; ++f) {
                EXPECT_EQ(result.flows[static_cast<std::size_t>(f)].sourcePort, base + f);
                EXPECT_EQ(result.flows[static_cast<std::size_t>(f)].tally.received, 1u);
            }
        return;
    }
    FAIL() << "no three consecutive free ports in 20 attempts";
}

// --fresh: even probes on the pinned flow, from one port all run long; odd ones each from a port
// of its own, never the same twice.
TEST(Fleet, FreshProbesEachLeaveFromAPortNotUsedBefore) {
    constexpr std::int64_t count = 40;
    HandEcho peer(loopback4(0), {}, count);
    RunPlan plan;
    plan.targets = {target(peer.local())};
    plan.fresh = true;
    Recorder recorder(1, 2);
    const auto run = runFleet(plan, settingsFor(count, 10ms), recorder.eventsFor());
    peer.finish();
    ASSERT_TRUE(run) << run.error().step;
    const std::vector<FlowResult>& flows = run->targets[0].flows;
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_FALSE(flows[0].fresh);
    EXPECT_TRUE(flows[1].fresh);
    ASSERT_TRUE(flows[0].sourcePort);
    EXPECT_FALSE(flows[1].sourcePort);
    for (const FlowResult& flow : flows) {
        EXPECT_EQ(flow.tally.transmitted, count / 2);
        EXPECT_EQ(flow.tally.received, count / 2);
    }
    EXPECT_EQ(recorder.at(0, 1).answers, count / 2);
    ASSERT_EQ(peer.sourcePorts().size(), std::size_t{count});
    std::set<std::uint16_t> freshPorts;
    for (std::size_t j = 0; j < count; ++j) {
        if (j % 2 == 0)
            EXPECT_EQ(peer.sourcePorts()[j], *flows[0].sourcePort) << j;
        else
            freshPorts.insert(peer.sourcePorts()[j]);
    }
    EXPECT_EQ(freshPorts.size(), std::size_t{count / 2});
    EXPECT_FALSE(freshPorts.contains(*flows[0].sourcePort));
}

// Plans the run refuses before it opens anything, each with a line that says why.
TEST(Fleet, PlansBeyondItsBoundsAreRefusedWithTheReason) {
    const Endpoint somewhere = loopback4(9);
    struct Case {
        const char* name;
        RunPlan plan;
        Timing settings;
        const char* says;
    };
    RunPlan twice;
    twice.targets = {target(somewhere), target(somewhere)};
    RunPlan tooManyFlows;
    tooManyFlows.targets = {target(somewhere)};
    tooManyFlows.flows = mostFlows + 1;
    RunPlan noFlows = tooManyFlows;
    noFlows.flows = 0;
    RunPlan freshAndFlows = tooManyFlows;
    freshAndFlows.flows = 2;
    freshAndFlows.fresh = true;
    RunPlan freshTooFast;
    freshTooFast.targets = {target(somewhere)};
    freshTooFast.fresh = true;
    RunPlan freshAtRate = freshTooFast;
    freshAtRate.targets.clear();
    for (int i = 1; i <= 2000; ++i) freshAtRate.targets.push_back(target(loopback4(static_cast<std::uint16_t>(i))));
    freshAtRate.rate = 1000;
    RunPlan two;
    two.targets = {target(loopback4(9)), target(loopback4(10))};
    const Case cases[] = {
        {"twice", twice, settingsFor(1), "twice"},
        {"65 flows", tooManyFlows, settingsFor(1), "from 1 to 64"},
        {"no flow", noFlows, settingsFor(1), "from 1 to 64"},
        {"fresh and flows", freshAndFlows, settingsFor(1), "--fresh"},
        // 1,000 probes a second (1 ms apart), each waiting up to 2 s: 2,000 sockets.
        {"fresh too fast", freshTooFast, settingsFor(1, 1ms, 2000ms), "2000"},
        // 2,000 targets at the default 1,000 a second, each waiting 1.5 s: 1,500 sockets.
        {"fresh at the rate", freshAtRate, settingsFor(1, 1000ms, 1500ms), "1500"},
        // 20,001 probes of each target within a 200 s wait at 10 ms: more than a flow remembers.
        {"waits longer than a flow remembers", two, settingsFor(1, 10ms, 200'000ms), "16384"},
    };
    for (const Case& c : cases) {
        const auto run = runFleet(c.plan, c.settings, {});
        ASSERT_FALSE(run) << c.name;
        EXPECT_NE(run.error().step.find(c.says), std::string::npos) << c.name << ": " << run.error().step;
        EXPECT_EQ(run.error().step.find('\n'), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace ramblet::test
