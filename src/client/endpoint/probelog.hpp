// SPDX-License-Identifier: MIT
#pragma once
#include <string>

#include "exporterhttp.hpp"
#include "probeloop.hpp"
#include "proberequest.hpp"
#include "runplan.hpp"
#include "summary.hpp"

namespace ramblet {

// What /probe answers for debug=true instead of the metrics: the probe's own log, as a person
// reads it. The module and the values the probe ran with, its target and the address probed,
// each probe's line as ramblet-ping prints it (stamped, and a line for each probe left
// unanswered), ramblet-ping's statistics of the run, then the metrics the probe would have
// answered. A log that is not kept takes nothing, so that every probe goes the same way.
struct ProbeLog {
    bool kept = false;
    std::string text;
};

// A line of the probe's own (without its newline).
void logLine(ProbeLog& log, const std::string& line);

// "probe of TARGET with module NAME: count=3 interval=100ms ...": what the probe runs with.
std::string planLogLine(const ProbePlan& plan);

// Each probe's line into the log, as ramblet-ping prints it; nothing when the log is not kept.
EventsFor loggedEvents(ProbeLog& log, const RunPlan& run);

// ramblet-ping's statistics of the run, into the log.
void logSummary(ProbeLog& log, const RunSummary& summary);

// `answer` itself when the log is not kept; else the log, then the body `answer` has, under a line
// that says it is what the probe would have answered; its status and outcome are `answer`'s.
HttpAnswer loggedAnswer(const ProbeLog& log, HttpAnswer answer);

}  // namespace ramblet
