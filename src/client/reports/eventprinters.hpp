// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "jsonlines.hpp"
#include "probeevents.hpp"

namespace ramblet {

// What a run prints as it goes, event by event, to standard output: a line per event as ping
// prints them, a flood's marks, or a JSON object per event.

// How the lines look: -f's marks instead of lines, -D's stamp before each, -O's line when a
// probe's wait runs out.
struct LineStyle {
    bool flood = false;
    bool timestamps = false;
    bool reportUnanswered = false;
};

// How one target and flow's lines name it: its address and port, what follows each line (the flow,
// in a run of several), whether an error names the target it concerns (several targets share the
// sockets) and whether an unanswered probe names its target (a run of many targets' form).
struct LineNames {
    std::string peer;
    std::string suffix;
    bool errorNamesTarget = false;
    bool unansweredNamesTarget = false;
};

// Where the lines go: one at a time, each with its newline. Empty: standard output (printResult).
using LineSink = std::function<void(const std::string&)>;

// "64 bytes from 127.0.0.1:9596: seq=3 time=0.042 ms", "From 192.0.2.1 seq=4: Destination Port
// Unreachable", "To 127.0.0.1:9 seq=1: Network is unreachable", "no answer yet for seq=3"; or a
// flood's marks.
ProbeEvents textEvents(const LineStyle& style, const LineNames& names, const LineSink& sink = {});

// What follows each line of a flow in a run of several (LineNames::suffix): " (flow from port
// 40001)", " (pinned flow)", " (fresh port)"; nothing in a run of one flow.
std::string flowSuffix(const EventFlow& flow, int flows, bool fresh);

// A JSON object per event: `target` as typed, `flow` (perhaps null) as the lines name it, probes
// of `size` bytes. Nothing is kept between events: a run of any length writes in the same memory.
// `flow`, when given, must outlive the run.
ProbeEvents jsonLinesEvents(std::string target, const EventFlow* flow, std::int64_t size);

}  // namespace ramblet
