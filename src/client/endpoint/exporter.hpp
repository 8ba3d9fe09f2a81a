// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "prober.hpp"
#include "probemodules.hpp"
#include "sendlimits.hpp"

namespace ramblet {

// What the probe endpoint is asked to be: where it listens ([ADDRESS]:PORT, as typed), the
// prefixes and ports it may probe (as typed; none: every target refused), its probes at once,
// what they may send, the modules requests pick from (none: the module `default` alone) and the
// file they came from, read again on SIGHUP (none: nothing to read); with targets of its own,
// the prober that probes them until stopped.
struct EndpointSettings {
    std::string listen;
    std::vector<std::string> allow;
    std::int64_t maxProbes = 64;
    std::optional<ProberSettings> prober;
    SendLimits sendLimits = {};
    std::vector<ProbeModule> modules;
    std::optional<std::string> configFile;
};

// ramblet-ping --serve: a long-lived HTTP endpoint that runs a probe for each GET /probe and
// answers its figures in the Prometheus text format, and its own on GET /metrics. Probes only
// targets within settings.allow; runs at most settings.maxProbes at once, within
// settings.sendLimits, each with the values of the module its request picks; a probe ends when
// its client leaves. Refusals are logged on stderr, ten lines a second at most. SIGHUP reads the
// file of modules again. Ends on SIGTERM or SIGINT, with status 0; 2 when it cannot start (a
// wrong address or prefix, a port taken). With a prober, /metrics gives its counters too, SIGHUP
// reads its targets again, and /probe is answered only when settings.allow names prefixes.
int runExporter(const EndpointSettings& settings);

}  // namespace ramblet
