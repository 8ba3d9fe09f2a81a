// SPDX-License-Identifier: MIT
#include "commandplan.hpp"

#include <sys/socket.h>

#include <utility>

#include "probeloop.hpp"

namespace ramblet {

// The -4 flag or an IPv4 source is tested first, so -4 with an IPv6 source still gives AF_INET;
// with no flag and an interface name as source, the result is AF_UNSPEC.
int familyAsked(const PingSettings& s) {
    const SourceKind source = sourceKind(s.source);
    return s.ipv4Only || source == SourceKind::ipv4   ? AF_INET
           : s.ipv6Only || source == SourceKind::ipv6 ? AF_INET6
                                                      : AF_UNSPEC;
}

namespace {

SocketOptions socketOptionsOf(const PingSettings& s) {
    SocketOptions options;
    options.source = s.source;
    // The source text is always kept, and its kind decides whether it also names the interface or
    // the address to bind.
    switch (sourceKind(s.source)) {
        case SourceKind::interface: options.interfaceName = s.source; break;
        case SourceKind::ipv4:
        case SourceKind::ipv6: options.sourceAddress = s.source; break;
        case SourceKind::invalid: break;  // none given: the parser lets no other through
    }
    options.sourcePort = s.sourcePort;
    options.ttl = s.ttl;
    options.tos = s.tos;
    return options;
}

}  // namespace

ProbeSocketSetup commandSocketSetup(const PingSettings& s) {
    ProbeSocketSetup setup = probeSocketSetup(socketOptionsOf(s));
    // With the mtu setting, the probe socket is set up to forbid fragmentation.
    setup.forbidFragments = s.mtu;
    return setup;
}

RunPlan commandPlan(const PingSettings& s, std::vector<RunTarget> targets) {
    RunPlan plan;
    plan.targets = std::move(targets);
    // A fresh run is held to one flow whatever the flows setting says.
    plan.flows = s.fresh ? 1 : s.flows;
    plan.fresh = s.fresh;
    plan.count = probesPerTarget(s);
    // Only whether retry was given matters here; its value is not read in this function.
    plan.untilAnswered = s.retry.has_value();
    plan.interval = s.interval.count();
    plan.wait = s.wait.count();
    plan.deadline = s.deadline.count();
    plan.preload = s.preload;
    plan.rate = static_cast<double>(s.rate);
    plan.size = static_cast<std::size_t>(s.size);
    plan.socket = socketOptionsOf(s);
    plan.family = s.ipv4Only ? FamilyAsked::ipv4 : s.ipv6Only ? FamilyAsked::ipv6 : FamilyAsked::any;
    plan.flood = s.flood;
    // shapePlan comes last so it sees every field set above, along with whether this is a fleet
    // run.
    shapePlan(plan, isFleetRun(s));
    return plan;
}

RunShape commandShape(const PingSettings& s) {
    // A target list is tested before isFleetRun, so a list always gives severalTargets even when
    // isFleetRun also holds.
    if (isTargetList(s)) return RunShape::severalTargets;
    return isFleetRun(s) ? RunShape::oneTarget : RunShape::plain;
}

}  // namespace ramblet
