// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "failure.hpp"
#include "probeevents.hpp"
#include "runplan.hpp"
#include "runresult.hpp"

namespace ramblet {

// The one probe loop: every run, of one target or of many, over one flow or several, is a plan
// carried out here. Replies are routed to their target by the address and port they came from and
// to their probe by the identity it carries; an ICMP error by the original destination it quotes.

// The most sockets of the fresh side open at once (each waits for its probe's reply); a run whose
// probes per second times the wait could need more is refused.
inline constexpr std::uint64_t maxFreshSockets = 1024;

// Who hears of what happens to target `targetIndex`'s flow `flowIndex` (indices into the plan
// and into TargetResult::flows), asked once per target and flow before the first probe.
// `sourcePort` is the port the flow's probes leave from (its socket is bound by then); nothing for
// the fresh side of a --fresh run, whose every probe has a port of its own.
using EventsFor =
    std::function<ProbeEvents(std::size_t targetIndex, std::size_t flowIndex, std::optional<std::uint16_t> sourcePort)>;

// What stops a run from outside: a descriptor that turns readable (Ctrl-C's wake descriptor, a
// requester's connection) and the check of whether it asks to stop, since the same descriptor
// may wake for something else (SIGQUIT's request for the figures, more bytes of a request).
struct RunStop {
    int fd = -1;  // none: only the plan ends the run
    std::function<bool()> asked;
};

// Ctrl-C, as catchInterrupt() catches it.
RunStop interruptStop();

// Fills in how `plan` is carried out from what it asks: for one target over one flow, one
// connected socket, the exact tally, and the grid (or, for a flood at no interval, pacing by its
// replies); otherwise shared sockets per flow, compact tallies, and the targets spread over the
// interval under the rate. `asMany`: the run is shown as one of many targets even with one (a
// command line with a target list), and takes their form.
void shapePlan(RunPlan& plan, bool asMany);

// A run whose plan is checked and whose sockets are open, so that a front end can say that it
// starts only once it can.
struct OpenRun;
struct OpenRunDeleter {
    void operator()(OpenRun* run) const;
};
using OpenedRun = std::unique_ptr<OpenRun, OpenRunDeleter>;

// Checks `plan` and opens its sockets; refused, with why, when they cannot be opened or the plan
// cannot be carried out as asked. The plan must outlive the run.
std::expected<OpenedRun, Failure> openRun(const RunPlan& plan);

// Carries out the plan of `run` until every probe is sent and settled, its deadline, or `stop`:
// sends each target's probes on its flows in turn, paced as the plan says, counts every reply and
// error in its target and flow's tally, and tells each outcome to the events `eventsFor` gives;
// the figures when SIGQUIT asks for them (with catchFiguresRequest()), between waits.
RunResult runProbes(OpenedRun run, const EventsFor& eventsFor, const RunStop& stop = {});

// Both at once.
std::expected<RunResult, Failure> runProbes(const RunPlan& plan, const EventsFor& eventsFor, const RunStop& stop = {});

}  // namespace ramblet
