// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lookupfailure.hpp"
#include "netaddr.hpp"
#include "summary.hpp"
#include "textsink.hpp"

namespace ramblet {

// One probe's figures in the Prometheus text exposition format, version 0.0.4, every family a
// gauge named probe_...: a probe is over when it is shown, so nothing in it grows from one
// scrape to the next, and a counter's rate() over it would be wrong. Every figure comes from the
// run's summary; this only writes it.

// What the probe endpoint knows of one probe beyond its run.
struct ProbeFacts {
    double durationSeconds = 0;  // the whole probe, the lookup included
    double dnsLookupSeconds = 0;
    std::optional<Endpoint> address;  // the address probed: probe_ip_protocol, probe_ip_addr_hash
};

// /probe after a run: no label names the target (Prometheus adds its own `instance`); flows are
// told apart by `flow` (and `source_port` when the run fixed them).
std::string probeGaugesText(const RunSummary& summary, const ProbeFacts& facts);

// /probe for a name that did not resolve: probe_success 0 and probe_target_unresolved, 1 for the
// reason that held and 0 for every other.
std::string unresolvedProbeText(LookupFailure why, const ProbeFacts& facts);

// --format prometheus: the same gauges, each labelled by target, address and port (and the flow
// labels), so that one file may hold several targets and several files may meet in one collector;
// names that did not resolve as probe_success 0 with their reason; and the run's end time,
// `endTimeSeconds` (wall clock, seconds since the epoch).
std::string textfileGaugesText(const RunSummary& summary, double endTimeSeconds);

// The same, written to `out` a family at a time, each family a pass over the targets so that no
// target's summary is held longer than its samples take to write.
void writeTextfileGauges(const RunSummary& summary, double endTimeSeconds, const TextSink& out);

// FNV-1a, 32 bits, of an address's text: what probe_ip_addr_hash shows, so that a change of
// the address a name gives is seen without the address as a label.
std::uint32_t addressHash(std::string_view text);

}  // namespace ramblet
