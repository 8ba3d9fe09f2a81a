// SPDX-License-Identifier: MIT
#pragma once
#include "pingargs.hpp"

namespace ramblet {

// ramblet-ping --serve: a long-lived HTTP endpoint that runs a probe for each GET /probe and
// answers its figures in the Prometheus text format, and its own on GET /metrics. Probes only
// targets within settings.allow; runs at most settings.maxProbes at once. Ends on SIGTERM or
// SIGINT, with status 0; 2 when it cannot start (a wrong address or prefix, a port taken).
int runExporter(const PingSettings& settings);

}  // namespace ramblet
