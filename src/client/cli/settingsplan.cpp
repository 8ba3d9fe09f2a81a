// SPDX-License-Identifier: MIT
#include "settingsplan.hpp"

namespace ramblet {

RunPlan planFromSettings(const PingSettings& s) {
    RunPlan plan;
    plan.flows = s.flows;
    plan.fresh = s.fresh;
    plan.sockets = isFleetRun(s) ? SocketChoice::perFlow : SocketChoice::connected;
    plan.count = s.count;
    plan.interval = s.interval.count();
    plan.wait = s.wait.count();
    plan.deadline = s.deadline.count();
    plan.preload = s.preload;
    // The cap asked for a run of several targets, whatever the loop makes of it for one.
    plan.rate = static_cast<double>(s.rate);
    plan.size = static_cast<std::size_t>(s.size);
    plan.socket = {s.source, s.ttl, s.tos, s.sourcePort};
    plan.family = s.ipv4Only ? FamilyAsked::ipv4 : s.ipv6Only ? FamilyAsked::ipv6 : FamilyAsked::any;
    plan.flood = s.flood;
    return plan;
}

}  // namespace ramblet
