// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sendlimits.hpp"

namespace ramblet {

// What the probe endpoint is asked to be: where it listens ([ADDRESS]:PORT, as typed), the
// prefixes and ports it may probe (as typed; none: every target refused), its probes at once, and
// what they may send.
struct EndpointSettings {
    std::string listen;
    std::vector<std::string> allow;
    std::int64_t maxProbes = 64;
    SendLimits sendLimits = {};
};

// ramblet-ping --serve: a long-lived HTTP endpoint that runs a probe for each GET /probe and
// answers its figures in the Prometheus text format, and its own on GET /metrics. Probes only
// targets within settings.allow; runs at most settings.maxProbes at once, within
// settings.sendLimits; a probe ends when its client leaves. Refusals are logged on stderr, ten
// lines a second at most. Ends on SIGTERM or SIGINT, with status 0; 2 when it cannot start (a
// wrong address or prefix, a port taken).
int runExporter(const EndpointSettings& settings);

}  // namespace ramblet
