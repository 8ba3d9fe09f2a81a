// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netaddr.hpp"
#include "pingargs.hpp"
#include "pingtally.hpp"
#include "runresult.hpp"
#include "probeevents.hpp"

namespace ramblet {

// A run over many targets and flows at once. Sockets are per flow and family, not per target,
// and unconnected: a reply is routed to its target by the address and port it came from and to
// its probe by the identity it carries; an ICMP error by the original destination it quotes.
// Every target and flow keeps a tally of fixed size however long the run.

// The most flows a run takes: source ports per target, each a socket per family.
inline constexpr int maxFleetFlows = 64;

// The most sockets of the fresh side open at once (each waits for its probe's reply); a run whose
// probes per second times the wait could need more is refused.
inline constexpr std::uint64_t maxFreshSockets = 1024;

// How a fleet run probes: its targets and flows, and how fast.
struct FleetPlan {
    std::vector<RunTarget> targets;
    // Each target's probes leave from this many source ports in turn (1: one flow).
    int flows = 1;
    // Instead of flows: one pinned flow kept for the whole run, and a fresh source port for every
    // other probe, alternating with the pinned one.
    bool fresh = false;
    // Probes per second over all targets and flows together; 0: no cap.
    double rate = 0;
};

// Who hears of what happens to target `targetIndex`'s flow `flowIndex` (indices into the plan
// and into FleetTargetResult::flows), asked once per target and flow before the first probe.
// `sourcePort` is the port the flow's probes leave from (its socket is bound by then); nothing for
// the fresh side of a --fresh run, whose every probe has a port of its own.
using FleetEventsFor =
    std::function<ProbeEvents(std::size_t targetIndex, std::size_t flowIndex, std::optional<std::uint16_t> sourcePort)>;

// Why a fleet run could not start: the step, as one line, and the errno (0 when the plan itself
// is refused: too many flows, a target listed twice, more fresh sockets than allowed).
struct FleetFailure {
    std::string step;
    int error = 0;
};

// Probes every target of `plan` over its flows as `settings` ask (count, interval, wait, deadline,
// size, -I, --source-port, -t, -Q), spreading the targets' probes evenly over each interval and
// never faster than plan.rate, until done, the deadline, or Ctrl-C. `settings.count` is the number
// of probes per target, taken by its flows in turn; each target sends one probe per interval.
// Each target and flow gets the events eventsFor gives it before the first probe.
std::expected<RunResult, FleetFailure> runFleet(const FleetPlan& plan, const PingSettings& settings,
                                                     const FleetEventsFor& eventsFor);

}  // namespace ramblet
