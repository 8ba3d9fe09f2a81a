// SPDX-License-Identifier: MIT
#pragma once
#include <string>
#include <vector>

#include "runplan.hpp"
#include "summary.hpp"
#include "textsink.hpp"

namespace ramblet {

// The closing text of a run, from its summary. For one target: ping's three lines first, in
// ping's words, so that scripts written for ping read them; then this client's own figures, each
// line only when it is not all zeros; the histogram last, unless `withHistogram` is false (-q).
// For several targets: a line per target in fping's -c form. Under each target, a line per flow
// and the --fresh verdict; last, what the run's shared sockets counted for no target.
std::string summaryText(const RunSummary& summary, bool withHistogram);
// The same, written to `out` a target at a time.
void writeSummaryText(const RunSummary& summary, bool withHistogram, const TextSink& out);

// "127.0.0.1:9596 : xmt/rcv/%loss = 5/5/0%, min/avg/max = 0.051/0.070/0.103", then this client's
// own figures where there are any, named as the one-target statistics name them (", duplicates 1",
// ", corrupted to no probe 6", ", strays 2", ", errors 2 (refused 2)", ", no answer",
// ", not sent: Network is unreachable").
std::string targetSummaryLine(const std::string& name, const TallySummary& figures);

// How a target is named in lines: "127.0.0.1:9596", or "name:9596 (192.0.2.1:9596)" when it was
// typed otherwise.
std::string targetName(const RunTarget& target);

// The histogram's rows as bars, so that a second mode or a long tail stands out.
std::string histogramText(const std::vector<HistogramRow>& rows);

}  // namespace ramblet
