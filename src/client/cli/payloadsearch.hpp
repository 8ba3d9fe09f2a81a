// SPDX-License-Identifier: MIT
#pragma once
#include "pingargs.hpp"
#include "runplan.hpp"

namespace ramblet {

// -mtu: the largest payload that makes the round trip to the plan's one target, searched for
// and told in text or JSON as the command line asks; the exit status.
int runPayloadSearch(const PingSettings& settings, const RunPlan& plan);

}  // namespace ramblet
