// SPDX-License-Identifier: MIT
// ramblet-ping over several targets and flows: each target and flow reported as it answered, in
// every format, and the exit status over them all; then, in a network of the test's own, targets
// that drop and reject, flows dropped by their source port, and a pinned flow black-holed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "harness.hpp"
#include "netlab.hpp"
#include "pingrun.hpp"
#include "strayingecho.hpp"

namespace ramblet::test {
namespace {

using Json = nlohmann::json;

// The entry of `targets` whose address and port are these.
const Json* entryOf(const Json& targets, const std::string& address, std::uint16_t port) {
    for (const Json& entry : targets)
        if (entry.value("address", "") == address && entry.value("port", 0) == port) return &entry;
    return nullptr;
}

// The fping-style summary line of a target: "NAME : xmt/rcv/%loss = ...".
std::string summaryLineOf(const std::string& out, const std::string& name) {
    const std::size_t at = out.find("\n" + name + " : ");
    if (at == std::string::npos) return "(missing)";
    return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

TEST(PingFleet, TheExitStatusSaysWhetherEveryTargetAnswered) {
    Service service = startService();
    const std::string port = std::to_string(service.port);
    const UdpClient silent(loopback4(0));  // bound and never answering: no error, no reply
    const std::string silentTarget = endpointText(silent.local());
    struct Case {
        std::string what;
        std::vector<std::string> targets;
        int status;
        std::vector<std::string> lines;  // summary lines that must be there, whole
        std::string err;
    };
    const Case cases[] = {
        {"all answer", {"127.0.0.1:" + port, "127.0.0.2:" + port}, 0, {}, ""},
        {"one silent", {"127.0.0.1:" + port, silentTarget}, 1,
         {silentTarget + " : xmt/rcv/%loss = 3/0/100%, no answer"}, ""},
        {"one unresolvable, the others still probed", {"127.0.0.1:" + port, "nosuch.invalid", "127.0.0.2:" + port}, 2,
         {"nosuch.invalid:9596 : not resolved: "}, "ramblet-ping: cannot resolve nosuch.invalid: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-c", "3", "-i", "10ms", "-W", "500ms"};
        args.insert(args.end(), c.targets.begin(), c.targets.end());
        const Result r = ping(args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        for (const std::string& answering : {"127.0.0.1:" + port, "127.0.0.2:" + port}) {
            if (std::find(c.targets.begin(), c.targets.end(), answering) == c.targets.end()) continue;
            EXPECT_TRUE(summaryLineOf(r.out, answering).starts_with(answering + " : xmt/rcv/%loss = 3/3/0%, min/avg/max = "))
                << c.what << "\n" << r.out;
            EXPECT_EQ(occurrences(r.out, " bytes from " + answering + ": seq="), 3u) << c.what << "\n" << r.out;
        }
        for (const std::string& line : c.lines) EXPECT_NE(r.out.find("\n" + line), std::string::npos) << c.what << "\n" << r.out;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << c.what;
        } else {
            EXPECT_TRUE(r.err.starts_with(c.err)) << c.what << "\n" << r.err;
            EXPECT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
        }
    }
}

// Targets from the command line, a file, standard input and a prefix together; one given twice,
// by any of them, is probed once and reported once.
TEST(PingFleet, ListsPrefixesAndRepeatsGiveEachAddressOnce) {
    Service service = startService();
    const std::string port = std::to_string(service.port);
    const TempDir dir("ramblet-ping-fleet");
    const std::string list = dir.path() + "/targets";
    std::ofstream(list) << "# the echo on two addresses\n\n  127.0.0.1:" << port << "  # again below\n127.0.0.3:" << port
                        << "\n127.0.0.1:" << port << "\n";
    const std::string command = "printf '127.0.0.4:" + port + "\\n127.0.1.1:" + port + "\\n' | exec \"$0\" -json -c 2 -i 5ms --file " +
                                list + " -g 127.0.1.0/30:" + port + " --file=- 127.0.0.1:" + port;
    // Only the last --file counts, as the last of any option: standard input here.
    const Result fromStdin = runToExit({"sh", "-c", command, pingPath()}, {}, 20s);
    ASSERT_EQ(fromStdin.status, 0) << fromStdin.err;
    const Json json = parsedJson(fromStdin.out);
    ASSERT_TRUE(json.contains("targets")) << fromStdin.out;
    std::vector<std::string> addresses;
    for (const Json& entry : json["targets"]) {
        addresses.push_back(entry.value("address", ""));
        EXPECT_EQ(entry.value("transmitted", -1), 2) << entry.dump();
        EXPECT_EQ(entry.value("received", -1), 2) << entry.dump();
    }
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.4", "127.0.1.1", "127.0.1.2"})) << fromStdin.out;

    const Result fromFile = ping({"-q", "-c", "2", "-i", "5ms", "--file", list, "127.0.0.3:" + port});
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(occurrences(fromFile.out, " : xmt/rcv/%loss = 2/2/0%"), 2u) << fromFile.out;

    const Result unreadable = ping({"-c", "1", "--file", dir.path() + "/none"});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_EQ(unreadable.err, "ramblet-ping: cannot read " + dir.path() + "/none: no such file or directory\n");
    std::ofstream(dir.path() + "/bad") << "127.0.0.1\nnot one\n";
    const Result bad = ping({"-c", "1", "--file", dir.path() + "/bad"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "ramblet-ping: " + dir.path() + "/bad: line 2: one target per line, not \"not one\"\n");
    EXPECT_EQ(bad.out, "");
}

// One target over several flows keeps the plain run's JSON object and adds one entry per flow,
// each naming the port it left from.
TEST(PingFleet, OneTargetWithFlowsKeepsThePlainObjectAndAddsItsFlows) {
    Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    const Result r = ping({"-json", "-c", "8", "-i", "5ms", "--flows", "4", target});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json json = parsedJson(r.out);
    EXPECT_EQ(json.value("target", ""), target);
    EXPECT_FALSE(json.contains("targets"));
    EXPECT_EQ(json.value("transmitted", -1), 8);
    EXPECT_EQ(json.value("received", -1), 8);
    ASSERT_TRUE(json.contains("flows") && json["flows"].size() == 4) << r.out;
    std::set<int> ports;
    for (const Json& flow : json["flows"]) {
        EXPECT_EQ(flow.value("transmitted", -1), 2) << flow.dump();
        EXPECT_EQ(flow.value("received", -1), 2) << flow.dump();
        EXPECT_EQ(flow.value("outlier", true), false) << flow.dump();
        EXPECT_EQ(flow.value("fresh", true), false) << flow.dump();
        ASSERT_TRUE(flow["source_port"].is_number()) << flow.dump();
        ports.insert(flow["source_port"].get<int>());
    }
    EXPECT_EQ(ports.size(), 4u) << r.out;
}

// The Prometheus text has a set of samples per target and flow and passes promtool; each JSON
// line names its target and flow.
TEST(PingFleet, MachineFormatsNameEachTargetAndFlow) {
    Service service = startService();
    const std::string port = std::to_string(service.port);
    const UdpClient silent(loopback4(0));
    const std::vector<std::string> targets{"127.0.0.1:" + port, endpointText(silent.local())};
    std::vector<std::string> args{"--format=prometheus", "-c", "4", "-i", "5ms", "-W", "300ms", "--flows", "2"};
    args.insert(args.end(), targets.begin(), targets.end());
    const Result metrics = ping(args);
    EXPECT_EQ(metrics.status, 1) << metrics.err;
    const TempDir dir("ramblet-ping-fleet-metrics");
    if (const auto check = promtoolCheck(metrics.out, dir.path())) {
        EXPECT_EQ(check->status, 0) << check->out << check->err << "\n" << metrics.out;
    }
    // Flows by their index: the kernel chose their ports, which would make new series every run.
    const std::regex sent(R"re(probe_packets_sent\{target="([^"]+)",address="127\.0\.0\.1",port="(\d+)",flow="(\d)"\} 2)re");
    std::set<std::string> series;
    for (auto it = std::sregex_iterator(metrics.out.begin(), metrics.out.end(), sent); it != std::sregex_iterator(); ++it)
        series.insert((*it)[1].str() + "/" + (*it)[3].str());
    EXPECT_EQ(series, (std::set<std::string>{targets[0] + "/0", targets[0] + "/1", targets[1] + "/0", targets[1] + "/1"}))
        << metrics.out;
    EXPECT_EQ(metrics.out.find("source_port="), std::string::npos) << metrics.out;
    // Success is the target's: the one that answers, and the silent one.
    EXPECT_EQ(occurrences(metrics.out, "\nprobe_success{"), 2u) << metrics.out;
    EXPECT_NE(metrics.out.find("\nprobe_success{target=\"" + targets[0] + "\",address=\"127.0.0.1\",port=\"" + port + "\"} 1\n"),
              std::string::npos)
        << metrics.out;
    EXPECT_EQ(occurrences(metrics.out, "kind=\"refused\"} 0"), 4u) << metrics.out;
    EXPECT_EQ(occurrences(metrics.out, "\nprobe_flow_outlier{"), 4u) << metrics.out;

    args[0] = "--format=json-lines";
    const Result lines = ping(args);
    EXPECT_EQ(lines.status, 1) << lines.err;
    std::istringstream stream(lines.out);
    std::string line;
    int sentEvents = 0, summaries = 0;
    while (std::getline(stream, line)) {
        const Json event = parsedJson(line);
        if (event.value("event", "") == "summary") {
            ++summaries;
            EXPECT_EQ(event["targets"].size(), 2u) << line;
            continue;
        }
        EXPECT_TRUE(std::find(targets.begin(), targets.end(), event.value("target", "")) != targets.end()) << line;
        EXPECT_EQ(event.value("address", ""), "127.0.0.1") << line;
        EXPECT_TRUE(event.value("flow", 9) < 2) << line;
        sentEvents += event.value("event", "") == "sent";
    }
    EXPECT_EQ(sentEvents, 8);
    EXPECT_EQ(summaries, 1);
}


// The samples of a family in the Prometheus text, by their labels ("" for none).
std::map<std::string, std::uint64_t> samplesOf(const std::string& text, const std::string& family) {
    std::map<std::string, std::uint64_t> samples;
    const std::regex sample("^" + family + R"((\{[^}]*\})? (\d+)$)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, sample)) samples[match[1].str()] = std::stoull(match[2].str());
    }
    return samples;
}

// A stray counts once, on the flow whose socket and address it reached, else on the run; text,
// JSON and Prometheus give the same figures.
TEST(PingFleet, EveryFormatCountsEachStrayOnce) {
    constexpr std::size_t probes = 4;
    const auto run = [&](std::vector<std::string> format) {
        const StrayingEcho peer(probes);
        std::vector<std::string> args{"-c", std::to_string(probes), "-i", "20ms", "-W", "1s", "--flows", "2",
                                      endpointText(peer.local())};
        args.insert(args.begin(), format.begin(), format.end());
        return ping(args);
    };

    const Result text = run({"-q"});
    ASSERT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_NE(text.out.find(", late 0, strays 4\n"), std::string::npos) << text.out;
    EXPECT_EQ(occurrences(text.out, "\n  flow from port "), 2u) << text.out;
    EXPECT_EQ(occurrences(text.out, ", strays 2\n"), 2u) << text.out;
    EXPECT_NE(text.out.find("\nstrays 4 (datagrams from no target)\n"), std::string::npos) << text.out;

    const Result json = run({"-json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json summary = parsedJson(json.out);
    ASSERT_EQ(summary["flows"].size(), 2u) << json.out;
    EXPECT_EQ(summary["flows"][0]["strays"], 2) << json.out;
    EXPECT_EQ(summary["flows"][1]["strays"], 2) << json.out;
    EXPECT_EQ(summary["strays"], 8) << json.out;  // the run's: its target's four and four from no target

    const Result metrics = run({"--format", "prometheus"});
    ASSERT_EQ(metrics.status, 0) << metrics.err;
    // Each flow's own; those from no target are the run's, which has no series of its own in a file
    // that a collector may read beside others.
    const auto strays = samplesOf(metrics.out, "probe_stray_datagrams");
    ASSERT_EQ(strays.size(), 2u) << metrics.out;
    for (const auto& [labels, count] : strays) EXPECT_EQ(count, 2u) << labels << "\n" << metrics.out;
}

// Usage errors of several targets and flows: status 2, one line, nothing probed.
TEST(PingFleet, WhatSeveralTargetsCannotDoIsAUsageError) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-mtu", "127.0.0.1", "127.0.0.2"},
         "--mtu takes one target and one flow, not several targets, --file, -g, -m, --flows or --fresh"},
        {{"--flows", "2", "--fresh", "127.0.0.1"}, "--flows and --fresh exclude each other"},
        {{"-g", "10.0.0.0/8:9596"}, "-g: \"10.0.0.0/8:9596\": /8 holds more than 65536 addresses"},
    };
    for (const auto& [args, message] : cases) {
        const Result r = ping(args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.err, "ramblet-ping: " + message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// ---- In a network of the test's own --------------------------------------------------------

std::unique_ptr<RoutedNetwork> routedNetwork() {
    if (!enterPrivateNetwork()) return nullptr;
    if (shell("command -v iptables ip6tables >/dev/null") != 0) return nullptr;
    return RoutedNetwork::create();
}

constexpr std::uint16_t servicePort = RoutedNetwork::servicePort;

struct Family {
    std::string name;
    std::string iptables;
    std::string answering, dropping, rejecting;  // addresses on the server
    std::string reject;                            // the REJECT target's ICMP
    std::string bracket(const std::string& address) const {
        return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(servicePort);
    }
};

const Family families[] = {
    {"IPv4", "iptables", "10.81.2.2", "10.81.2.3", "10.81.2.4", "icmp-port-unreachable"},
    {"IPv6", "ip6tables", "fd81:2::2", "fd81:2::3", "fd81:2::4", "icmp6-port-unreachable"},
};

// Three targets on one server: one answers, one drops everything, one rejects with ICMP. Each is
// reported as it behaved, in text, JSON and Prometheus alike, and the run ends with status 1.
TEST(PingFleetRouted, ATargetThatDropsAndOneThatRejectsAreEachReportedAsSuch) {
    for (const Family& family : families) {
        const auto net = routedNetwork();
        if (!net) GTEST_SKIP() << "no routed test network (needs root, ip, nsenter and iptables)";
        ASSERT_EQ(net->addServerAddress(family.dropping), 0);
        ASSERT_EQ(net->addServerAddress(family.rejecting), 0);
        ASSERT_EQ(net->inServer("sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0"), 0);
        ASSERT_EQ(net->inServer(family.iptables + " -A INPUT -p udp -d " + family.dropping + " -j DROP && " +
                                family.iptables + " -A INPUT -p udp -d " + family.rejecting + " -j REJECT --reject-with " +
                                family.reject),
                  0);
        const auto service = net->startService();
        const std::string answering = family.bracket(family.answering), dropping = family.bracket(family.dropping),
                          rejecting = family.bracket(family.rejecting);
        const std::vector<std::string> base{"-c", "4", "-i", "20ms", "-W", "300ms", answering, dropping, rejecting};

        const Result text = ping(base);
        EXPECT_EQ(text.status, 1) << family.name << "\n" << text.out << text.err;
        EXPECT_EQ(occurrences(text.out, " bytes from " + answering + ": seq="), 4u) << text.out;
        EXPECT_EQ(occurrences(text.out, "Destination"), 4u) << text.out;  // one line per rejected probe
        EXPECT_EQ(occurrences(text.out, " (to " + rejecting + ")\n"), 4u) << text.out;
        EXPECT_TRUE(summaryLineOf(text.out, answering).starts_with(answering + " : xmt/rcv/%loss = 4/4/0%, min/avg/max = "))
            << text.out;
        EXPECT_EQ(summaryLineOf(text.out, dropping), dropping + " : xmt/rcv/%loss = 4/0/100%, no answer") << text.out;
        EXPECT_EQ(summaryLineOf(text.out, rejecting),
                  rejecting + " : xmt/rcv/%loss = 4/0/100%, errors 4 (refused 4), no answer")
            << text.out;

        std::vector<std::string> args = base;
        args.insert(args.begin(), "-json");
        const Result json = ping(args);
        EXPECT_EQ(json.status, 1);
        const Json summary = parsedJson(json.out);
        ASSERT_TRUE(summary.contains("targets")) << json.out;
        ASSERT_EQ(summary["targets"].size(), 3u);
        const struct {
            const std::string& address;
            int received, errors, refused;
        } expected[] = {{family.answering, 4, 0, 0}, {family.dropping, 0, 0, 0}, {family.rejecting, 0, 4, 4}};
        for (const auto& e : expected) {
            const Json* entry = entryOf(summary["targets"], e.address, servicePort);
            ASSERT_TRUE(entry) << e.address << "\n" << json.out;
            EXPECT_EQ(entry->value("transmitted", -1), 4) << e.address;
            EXPECT_EQ(entry->value("received", -1), e.received) << e.address;
            EXPECT_EQ(entry->value("lost", -1), 4 - e.received) << e.address;
            EXPECT_EQ(entry->value("errors", -1), e.errors) << e.address;
            EXPECT_EQ((*entry)["errors_by_kind"].value("refused", -1), e.refused) << e.address;
            EXPECT_EQ((*entry)["rtt_ms"]["min"].is_null(), e.received == 0) << e.address;
        }

        args[0] = "--format=prometheus";
        const Result metrics = ping(args);
        EXPECT_EQ(metrics.status, 1);
        const TempDir dir("ramblet-ping-fleet-routed");
        if (const auto check = promtoolCheck(metrics.out, dir.path())) {
            EXPECT_EQ(check->status, 0) << check->out << check->err << "\n" << metrics.out;
        }
        EXPECT_NE(metrics.out.find("probe_errors{target=\"" + rejecting + "\",address=\"" + family.rejecting +
                                   "\",port=\"9596\",kind=\"refused\"} 4\n"),
                  std::string::npos)
            << metrics.out;
        EXPECT_NE(metrics.out.find("probe_success{target=\"" + dropping + "\",address=\"" + family.dropping +
                                   "\",port=\"9596\"} 0\n"),
                  std::string::npos)
            << metrics.out;
    }
}

// On a path that drops UDP from some source ports only, as a bad member of an ECMP group or a
// load balancer does, the flows from those ports, and only those, are flagged.
TEST(PingFleetRouted, FlowsFromDroppedSourcePortsAreFlaggedAndNoOthers) {
    const std::set<int> dropped{40003, 40011};
    for (const Family& family : families) {
        const auto net = routedNetwork();
        if (!net) GTEST_SKIP() << "no routed test network (needs root, ip, nsenter and iptables)";
        ASSERT_EQ(net->inServer(family.iptables + " -A INPUT -p udp -m multiport --sports 40003,40011 -j DROP"), 0);
        const auto service = net->startService();
        const std::string target = family.bracket(family.answering);
        const Result r = ping({"-json", "-c", "160", "-i", "2ms", "-W", "300ms", "--flows", "16", "--source-port", "40000", target},
                              60s);
        EXPECT_EQ(r.status, 0) << family.name << "\n" << r.err;
        const Json json = parsedJson(r.out);
        ASSERT_TRUE(json.contains("flows") && json["flows"].size() == 16) << r.out;
        std::set<int> flagged, seen;
        for (const Json& flow : json["flows"]) {
            const int port = flow.value("source_port", 0);
            seen.insert(port);
            EXPECT_EQ(flow.value("transmitted", -1), 10) << flow.dump();
            EXPECT_EQ(flow.value("received", -1), dropped.contains(port) ? 0 : 10) << flow.dump();
            if (flow.value("outlier", false)) flagged.insert(port);
            EXPECT_EQ(flow.value("outlier_by_loss", false), dropped.contains(port)) << flow.dump();
        }
        EXPECT_EQ(seen.size(), 16u);
        EXPECT_EQ(*seen.begin(), 40000);
        EXPECT_EQ(*seen.rbegin(), 40015);
        EXPECT_EQ(flagged, dropped) << family.name << "\n" << r.out;

        const Result text = ping({"-q", "-c", "160", "-i", "2ms", "-W", "300ms", "--flows", "16", "--source-port", "40000", target},
                                 60s);
        EXPECT_EQ(occurrences(text.out, ", outlier (loss)\n"), 2u) << text.out;
        for (const int port : dropped)
            EXPECT_NE(text.out.find("  flow from port " + std::to_string(port) + " : xmt/rcv/%loss = 10/0/100%, no answer, outlier (loss)\n"),
                      std::string::npos)
                << text.out;
    }
}

// A rule that drops the pinned flow after its first replies, as a stale connection-tracking
// entry does: --fresh says the pinned flow is black-holed while fresh ports get through.
TEST(PingFleetRouted, FreshSaysWhenThePinnedFlowIsBlackHoled) {
    for (const Family& family : families) {
        const auto net = routedNetwork();
        if (!net) GTEST_SKIP() << "no routed test network (needs root, ip, nsenter and iptables)";
        const auto service = net->startService();
        Process pinger({pingPath(), "-c", "60", "-i", "20ms", "-W", "200ms", "--fresh", "--source-port", "41000",
                        family.bracket(family.answering)});
        // The rule comes once the pinned flow has been answered.
        bool answered = false;
        for (int tries = 0; tries < 500 && !answered; ++tries) {
            answered = pinger.stdoutText().find("(pinned flow)\n") != std::string::npos;
            if (!answered) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(answered) << pinger.stdoutText();
        ASSERT_EQ(net->inServer(family.iptables + " -A INPUT -p udp --sport 41000 -j DROP"), 0);
        const auto status = pinger.waitExit(30s);
        ASSERT_TRUE(status);
        const std::string out = pinger.stdoutText();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
        const std::regex verdict(R"(\n  pinned flow from port 41000: no reply since seq \d+ \((\d+) probes\), while fresh ports got (\d+) of (\d+) through: the pinned flow is black-holed\n)");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(out, match, verdict)) << family.name << "\n" << out;
        EXPECT_GE(std::stoi(match[1]), 3);
        EXPECT_GE(std::stoi(match[2]), 1);
        EXPECT_EQ(match[2], match[3]) << "a fresh port was lost\n" << out;
    }
}

}  // namespace
}  // namespace ramblet::test
