// SPDX-License-Identifier: MIT
// ramblet-ping --flows behind a dead member of an ECMP group: in a network of the test's own, the
// server drops every probe from the source ports hashed to the dead member (half of the flows for
// one member of two, a quarter for one of four). Every flow of the dead member, and no other, is
// flagged as an outlier, in text, JSON, json-lines and Prometheus alike, over IPv4 and IPv6.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "harness.hpp"
#include "netlab.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

using Json = nlohmann::json;

constexpr int firstPort = 40000;
constexpr int flowCount = 16;

// Whether each flow, by its source port, was flagged.
using Flagged = std::map<int, bool>;

Flagged fromJsonFlows(const Json& summary) {
    Flagged flagged;
    if (!summary.contains("flows")) return flagged;
    for (const Json& flow : summary["flows"]) {
        const int port = flow.value("source_port", 0);
        flagged[port] = flow.value("outlier", false);
        // A dead flow stands out by its loss; its round trips are none.
        EXPECT_EQ(flow.value("outlier_by_loss", false), flagged[port]) << flow.dump();
        EXPECT_FALSE(flow.value("outlier_by_round_trip", true)) << flow.dump();
    }
    return flagged;
}

Flagged fromJson(const std::string& out) {
    const Json json = Json::parse(out, nullptr, false);
    if (json.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << out;
        return {};
    }
    return fromJsonFlows(json);
}

// The summary event, the last line.
Flagged fromJsonLines(const std::string& out) {
    std::istringstream stream(out);
    std::string line, last;
    while (std::getline(stream, line))
        if (!line.empty()) last = line;
    const Json summary = Json::parse(last, nullptr, false);
    if (summary.is_discarded() || summary.value("event", "") != "summary") {
        ADD_FAILURE() << "no summary event last: " << last;
        return {};
    }
    return fromJsonFlows(summary);
}

// The per-flow lines: a dead flow's "... 20/0/100%, no answer, outlier (loss)", a live one's
// with no outlier mark.
Flagged fromText(const std::string& out) {
    Flagged flagged;
    const std::regex line(R"(\n  flow from port (\d+) : xmt/rcv/%loss = ([^\n]*))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        const int port = std::stoi((*it)[1]);
        const std::string figures = (*it)[2];
        flagged[port] = figures.find("outlier") != std::string::npos;
        if (flagged[port]) {
            EXPECT_EQ(figures, "20/0/100%, no answer, outlier (loss)") << port;
        }
    }
    return flagged;
}

Flagged fromPrometheus(const std::string& out) {
    Flagged flagged;
    const std::regex sample(R"re(\nprobe_flow_outlier\{[^}]*flow="(\d+)",source_port="(\d+)"\} ([01])(?=\n))re");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), sample); it != std::sregex_iterator(); ++it) {
        const int port = std::stoi((*it)[2]);
        EXPECT_EQ(port, firstPort + std::stoi((*it)[1])) << "flow i leaves from --source-port + i";
        flagged[port] = (*it)[3] == "1";
    }
    return flagged;
}

struct Family {
    std::string name;
    std::string iptables;
    std::string target;
};

const Family families[] = {
    {"IPv4", "iptables", std::string(RoutedNetwork::server4) + ":" + std::to_string(RoutedNetwork::servicePort)},
    {"IPv6", "ip6tables", "[" + std::string(RoutedNetwork::server6) + "]:" + std::to_string(RoutedNetwork::servicePort)},
};

// The ports of a dead member's flows: scattered among the others, as a hash scatters them.
struct DeadMember {
    std::string what;
    std::set<int> ports;
};

const DeadMember deadMembers[] = {
    {"one member of two dead: 8 flows of 16",
     {firstPort + 1, firstPort + 3, firstPort + 4, firstPort + 6, firstPort + 9, firstPort + 10, firstPort + 13, firstPort + 15}},
    {"one member of four dead: 4 flows of 16", {firstPort + 2, firstPort + 7, firstPort + 8, firstPort + 12}},
};

std::string portList(const std::set<int>& ports) {
    std::string list;
    for (const int port : ports) list += (list.empty() ? "" : ",") + std::to_string(port);
    return list;
}

// 20 probes per flow, every wait ample: with no loss on the live flows, a dead one's chance at the
// reference rate is below 1e-13 times the flag threshold, and a live flow cannot be flagged without
// losing a third of its probes or more; the simulation in bench/flow-outliers flags no flow in
// 10^6 runs of 20 probes per flow even under 10 % loss on every port.
TEST(FlowOutliersRouted, EveryFlowOfADeadMemberIsFlaggedAndNoOtherInEveryFormat) {
    if (!enterPrivateNetwork() || shell("command -v iptables ip6tables >/dev/null") != 0)
        GTEST_SKIP() << "no test network (needs root, unshare and iptables)";
    const auto net = RoutedNetwork::create();
    if (!net) GTEST_SKIP() << "no routed test network (needs root, ip, nsenter and iptables)";
    const auto service = net->startService();
    const TempDir dir("ramblet-flow-outliers");
    for (const Family& family : families) {
        for (const DeadMember& dead : deadMembers) {
            const std::string context = family.name + ", " + dead.what;
            ASSERT_EQ(net->inServer(family.iptables + " -F INPUT && " + family.iptables +
                                    " -A INPUT -p udp -m multiport --sports " + portList(dead.ports) + " -j DROP"),
                      0);
            Flagged expected;
            for (int port = firstPort; port < firstPort + flowCount; ++port) expected[port] = dead.ports.contains(port);

            // Its output through a file: json-lines writes more than a pipe holds before the end.
            const std::string outFile = dir.path() + "/out";
            const auto run = [&](const std::string& format) {
                Result r = runToExit({"/bin/sh", "-c", "exec \"$0\" \"$@\" >'" + outFile + "'", pingPath(), format, "-q", "--flows",
                                      std::to_string(flowCount), "--source-port", std::to_string(firstPort), "-c",
                                      std::to_string(20 * flowCount), "-i", "2ms", "-W", "300ms", family.target},
                                     {}, 60s);
                EXPECT_EQ(r.status, 0) << context << " " << format << "\n" << r.err;
                std::ifstream file(outFile);
                r.out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
                return r;
            };
            EXPECT_EQ(fromText(run("--format=text").out), expected) << context;
            EXPECT_EQ(fromJson(run("--json").out), expected) << context;
            EXPECT_EQ(fromJsonLines(run("--format=json-lines").out), expected) << context;
            const Result metrics = run("--format=prometheus");
            EXPECT_EQ(fromPrometheus(metrics.out), expected) << context << "\n" << metrics.out;
            if (const auto check = promtoolCheck(metrics.out, dir.path())) {
                EXPECT_EQ(check->status, 0) << check->out << check->err << "\n" << metrics.out;
            }
        }
    }
}

}  // namespace
}  // namespace ramblet::test
