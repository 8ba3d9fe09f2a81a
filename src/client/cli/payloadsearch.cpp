// SPDX-License-Identifier: MIT
#include "payloadsearch.hpp"

#include <chrono>
#include <string>

#include "commandplan.hpp"
#include "exitstatus.hpp"
#include "failure.hpp"
#include "interrupt.hpp"
#include "mtusearch.hpp"
#include "netaddr.hpp"
#include "pingreport.hpp"
#include "printout.hpp"
#include "probe.hpp"
#include "probesocket.hpp"
#include "quote.hpp"
#include "routemtu.hpp"
#include "summary.hpp"
#include "summaryjson.hpp"

namespace ramblet {

int runPayloadSearch(const PingSettings& s, const RunPlan& plan) {
    const RunTarget& target = plan.targets.front();
    const Endpoint& to = target.peer;
    // Every datagram leaves whole: a size too large must fail, not be cut into fragments.
    const auto socket = openProbeSocket(to, commandSocketSetup(s));
    if (!socket) {
        printError(failureText(socket.error()));
        return exitError;
    }
    catchInterrupt();
    const PingTarget& typed = s.targets.front();
    const std::string heading = hostPortText(printableHost(typed.host), typed.port);
    const bool json = s.format == OutputFormat::json;
    // Taken before the first probe: the JSON says when the measurement began.
    const RunContext context{RunShape::plain, std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1),
                             RAMBLET_VERSION, {}, {}, heading};
    // Only text and json get here: the search's finding has no place in the other formats.
    if (!json) printResult("MTU search to " + heading + " (" + endpointText(to) + ")\n");
    MtuEvents events;
    if (!json && !s.quiet) events.tried = [&s](const MtuTrial& trial) { printResult(mtuTrialText(trial, s.wait)); };
    const ProbeTarget probed{to, newStreamId(), static_cast<std::uint8_t>(s.tos.value_or(0))};
    const MtuSearchResult search = searchMtu(socket->get(), probed, s.wait, events);
    const MtuFinding& found = search.finding;
    if (json)
        printResult(jsonSummary(summarizeRun(plan, singleTargetResult(target, search.tally, 0), context), found));
    else
        printResult(mtuFindingText(found, to.family(), {pathMtu(socket->get(), to.family()), outgoingInterfaceMtu(socket->get(), to)}));
    return found.maxPayload && found.limitedBy != MtuLimit::unfinished ? exitAnswered : exitUnanswered;
}

}  // namespace ramblet
