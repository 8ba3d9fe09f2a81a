// SPDX-License-Identifier: MIT
#include "probelog.hpp"

#include <utility>

#include "eventprinters.hpp"
#include "jsonlines.hpp"
#include "netaddr.hpp"
#include "probemodules.hpp"
#include "quote.hpp"
#include "summarytext.hpp"

namespace ramblet {

// Adds nothing unless the log is kept. The newline is added here, so callers pass a line without
// one.
void logLine(ProbeLog& log, const std::string& line) {
    if (log.kept) log.text += line + "\n";
}

std::string planLogLine(const ProbePlan& plan) {
    return "probe of " + printableHost(plan.targetText) + " with module " + printableHost(plan.module) + ": " +
           probeValuesText(plan);
}

// Gives an empty EventsFor when the log is not kept. Otherwise the function it returns holds `log`
// and `run` by reference, so both must outlive every call to it. Each call builds ramblet-ping's
// stamped printer for target `t` and flow `f`, and that printer appends to log.text.
EventsFor loggedEvents(ProbeLog& log, const RunPlan& run) {
    if (!log.kept) return {};
    return [&log, &run](std::size_t t, std::size_t f, std::optional<std::uint16_t> sourcePort) {
        const RunTarget& target = run.targets[t];
        const std::string address = ipText(target.peer);
        const EventFlow flow{address, portOf(target.peer), f, sourcePort, false};
        const LineNames names{endpointText(target.peer), flowSuffix(flow, run.flows, run.fresh), false, false};
        return textEvents({.flood = false, .timestamps = true, .reportUnanswered = true}, names,
                          [&log](const std::string& line) { log.text += line; });
    };
}

void logSummary(ProbeLog& log, const RunSummary& summary) {
    if (log.kept) log.text += summaryText(summary, true);
}

// Takes `answer` by value and gives back a changed copy. Only the content type and the body are
// replaced.
HttpAnswer loggedAnswer(const ProbeLog& log, HttpAnswer answer) {
    if (!log.kept) return answer;
    // The status and the outcome stay the probe's: the log is counted as the probe ended.
    answer.contentType = "text/plain; charset=utf-8";
    answer.body = log.text + "\nmetrics the probe answers without debug=true:\n" + std::move(answer.body);
    return answer;
}

}  // namespace ramblet
