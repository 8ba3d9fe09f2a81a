// SPDX-License-Identifier: MIT
// --fresh's verdict against networks of the test's own: random loss on every port blames no flow,
// a pinned flow dropped by a firewall is called black-holed in every format, and datagrams that
// answer no probe are counted on the side whose socket they reached.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "netlab.hpp"
#include "pingrun.hpp"
#include "strayingecho.hpp"

namespace ramblet::test {
namespace {

using Json = nlohmann::json;

// The samples of a family in the Prometheus text, by their labels.
std::map<std::string, std::string> samplesOf(const std::string& text, const std::string& family) {
    std::map<std::string, std::string> samples;
    const std::regex sample("^" + family + R"((\{[^}]*\})? (\S+)$)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, sample)) samples[match[1].str()] = match[2].str();
    }
    return samples;
}

std::unique_ptr<RoutedNetwork> routedNetwork() {
    if (!enterPrivateNetwork()) return nullptr;
    if (shell("command -v iptables ip6tables >/dev/null") != 0) return nullptr;
    return RoutedNetwork::create();
}

constexpr std::uint16_t servicePort = RoutedNetwork::servicePort;
constexpr std::uint16_t pinnedPort = 41000;

struct Family {
    std::string name;
    std::string iptables;
    std::string server;
    // Where a probe's sequence number (little-endian, 8 bytes into the payload) starts in the packet
    // the server receives: after the IP and UDP headers.
    int sequenceOffset;
    std::string target() const {
        return (server.find(':') != std::string::npos ? "[" + server + "]" : server) + ":" + std::to_string(servicePort);
    }
    // A rule matching probes numbered `from` to 255, by their sequence's low byte (the others 0).
    std::string fromSequence(int from) const {
        return "-m u32 --u32 \"" + std::to_string(sequenceOffset) + ">>24=" + std::to_string(from) + ":255&&" +
               std::to_string(sequenceOffset + 1) + ">>8=0\"";
    }
};

const Family families[] = {
    {"IPv4", "iptables", RoutedNetwork::server4, 20 + 8 + 8},
    {"IPv6", "ip6tables", RoutedNetwork::server6, 40 + 8 + 8},
};

// 10 % loss on every probe, at random. The verdict needs at least 9 pinned probes silent in a row
// (with no fresh probe lost since, the bound on their loss is z²/(n+z²) for n ≤ 10 fresh probes,
// and 0.41^8 is not below the verdict's chance): 20 pinned probes hold at most 12 such runs, so a
// false verdict comes at most 12 × 0.1^9, about 1e-8 a run.
TEST(FreshVerdictRouted, RandomLossOnEveryPortBlamesNoFlow) {
    for (const Family& family : families) {
        const auto net = routedNetwork();
        if (!net) GTEST_SKIP() << "no routed test network (needs root, ip, nsenter and iptables)";
        ASSERT_EQ(net->inServer(family.iptables + " -A INPUT -p udp --dport " + std::to_string(servicePort) +
                                " -m statistic --mode random --probability 0.1 -j DROP"),
                  0);
        const auto service = net->startService();
        std::uint64_t lost = 0;
        for (int run = 0; run < 5; ++run) {
            const Result r = ping({"-json", "-q", "--fresh", "-c", "40", "-i", "2ms", "-W", "500ms", family.target()});
            const Json json = parsedJson(r.out);
            ASSERT_TRUE(json.contains("fresh_verdict")) << family.name << "\n" << r.out << r.err;
            const Json& verdict = json["fresh_verdict"];
            EXPECT_NE(verdict.value("outcome", ""), "black_holed") << verdict.dump();
            EXPECT_NE(verdict.value("outcome", ""), "never_answered") << verdict.dump();
            EXPECT_EQ(verdict.value("black_holed", true), false) << verdict.dump();
            lost += json.value("lost", 0);
        }
        EXPECT_GT(lost, 0u) << family.name << ": the loss rule dropped nothing";
    }
}

// The server's firewall drops the pinned flow's probes from number 3 on, as a stale entry would
// once it went stale; the fresh ports all get through. 17 silent probes against 18 of 18 fresh
// are far beyond the 9 it takes: every format says black-holed, and the figures agree.
TEST(FreshVerdictRouted, APinnedFlowDroppedByTheFirewallIsBlackHoledInEveryFormat) {
    for (const Family& family : families) {
        const auto net = routedNetwork();
        if (!net) GTEST_SKIP() << "no routed test network (needs root, ip, nsenter and iptables)";
        ASSERT_EQ(net->inServer(family.iptables + " -A INPUT -p udp --sport " + std::to_string(pinnedPort) + " --dport " +
                                std::to_string(servicePort) + " " + family.fromSequence(3) + " -j DROP"),
                  0);
        const auto service = net->startService();
        const auto run = [&](std::vector<std::string> format) {
            // A wait of a second: a loaded host that holds the echo back for a while loses no reply.
            std::vector<std::string> args{"--fresh", "--source-port", std::to_string(pinnedPort), "-c", "40", "-i", "5ms",
                                          "-W", "1s", family.target()};
            args.insert(args.begin(), format.begin(), format.end());
            return ping(args);
        };

        const Result text = run({"-q"});
        EXPECT_EQ(text.status, 0) << text.err;  // fresh ports answered: the target answers
        // Silent from probe 3 on; a first probe lost while the path settles may leave probe 2 the
        // last one answered, never a later one.
        const std::regex line(R"(\n  pinned flow from port 41000: no reply since seq ([0-3]) \((\d+) probes\), while fresh ports got (\d+) of (\d+) through: the pinned flow is black-holed\n)");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(text.out, match, line)) << family.name << "\n" << text.out;
        EXPECT_EQ(std::stoi(match[1]) + std::stoi(match[2]), 20) << text.out;
        EXPECT_EQ(match[3], match[4]) << text.out;
        // Fresh probes 2 to 19; those answered before pinned probe 2's answer was read are left out.
        EXPECT_GE(std::stoi(match[4]), 10) << text.out;
        EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(\n  pinned flow from port 41000 : xmt/rcv/%loss = 20/[1-3]/)")))
            << text.out;
        EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(\n  fresh ports : xmt/rcv/%loss = 20/(18|19|20)/)"))) << text.out;

        const auto checkVerdict = [&](const Json& summary, const std::string& what) {
            ASSERT_TRUE(summary.contains("fresh_verdict")) << what << "\n" << summary.dump();
            const Json& verdict = summary["fresh_verdict"];
            EXPECT_EQ(verdict.value("outcome", ""), "black_holed") << what << verdict.dump();
            EXPECT_EQ(verdict.value("black_holed", false), true) << what << verdict.dump();
            EXPECT_EQ(verdict.value("pinned_port", 0), pinnedPort) << what << verdict.dump();
            EXPECT_LE(verdict.value("silent_since_seq", 9), 3) << what << verdict.dump();
            EXPECT_EQ(verdict.value("silent_since_seq", 0) + verdict.value("silent_probes", 0), 20) << what << verdict.dump();
            EXPECT_EQ(verdict.value("fresh_answered", 0), verdict.value("fresh_settled", -1)) << what << verdict.dump();
            EXPECT_GE(verdict.value("fresh_settled", 0), 10) << what << verdict.dump();
            EXPECT_NE(verdict.value("line", std::string()).find("the pinned flow is black-holed"), std::string::npos)
                << what << verdict.dump();
        };
        const Result json = run({"-json"});
        EXPECT_EQ(json.status, 0) << json.err;
        checkVerdict(parsedJson(json.out), family.name + " JSON");

        const Result lines = run({"--format", "json-lines"});
        EXPECT_EQ(lines.status, 0) << lines.err;
        const std::string last = lines.out.substr(lines.out.rfind('\n', lines.out.size() - 2) + 1);
        const Json summary = parsedJson(last);
        EXPECT_EQ(summary.value("event", ""), "summary") << last;
        checkVerdict(summary, family.name + " json-lines");

        // The Prometheus families have no verdict of their own: the pinned flow's series, by its
        // fixed port, and the fresh ports' show what the verdict went by.
        const Result metrics = run({"--format", "prometheus"});
        EXPECT_EQ(metrics.status, 0) << metrics.err;
        const TempDir dir("ramblet-fresh-verdict");
        if (const auto check = promtoolCheck(metrics.out, dir.path())) {
            EXPECT_EQ(check->status, 0) << check->out << check->err << "\n" << metrics.out;
        }
        const std::string labels = "{target=\"" + family.target() + "\",address=\"" + family.server + "\",port=\"9596\",flow=\"";
        const std::string pinned = labels + "pinned\",source_port=\"41000\"}";
        const std::string fresh = labels + "fresh\"}";
        const auto sent = samplesOf(metrics.out, "probe_packets_sent");
        const auto received = samplesOf(metrics.out, "probe_packets_received");
        EXPECT_EQ(sent.size(), 2u) << metrics.out;
        EXPECT_EQ(sent.count(pinned) ? sent.at(pinned) : "", "20") << metrics.out;
        const int pinnedReceived = received.count(pinned) ? std::stoi(received.at(pinned)) : -1;
        EXPECT_TRUE(pinnedReceived >= 1 && pinnedReceived <= 3) << metrics.out;
        EXPECT_EQ(sent.count(fresh) ? sent.at(fresh) : "", "20") << metrics.out;
        EXPECT_GE(received.count(fresh) ? std::stoi(received.at(fresh)) : -1, 18) << metrics.out;
        EXPECT_EQ(samplesOf(metrics.out, "probe_success")["{target=\"" + family.target() + "\",address=\"" + family.server +
                                                         "\",port=\"9596\"}"],
                  "1")
            << metrics.out;
    }
}


// With --fresh, a stray counts once: on the pinned flow or the fresh ports, whichever socket it
// reached from the target, else on the run; the verdict is untouched by them. Text, JSON and
// Prometheus give the same figures.
TEST(FreshVerdict, StraysAreCountedOnTheSideTheyReachedInEveryFormat) {
    constexpr std::size_t probes = 4;
    const auto run = [&](std::vector<std::string> format) {
        const StrayingEcho peer(probes);
        std::vector<std::string> args{"--fresh", "-c", std::to_string(probes), "-i", "20ms", "-W", "1s", endpointText(peer.local())};
        args.insert(args.begin(), format.begin(), format.end());
        return ping(args);
    };

    const Result text = run({"-q"});
    ASSERT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_NE(text.out.find(", late 0, strays 4\n"), std::string::npos) << text.out;
    EXPECT_EQ(occurrences(text.out, ", strays 2\n"), 2u) << text.out;  // the pinned flow's and the fresh ports'
    EXPECT_NE(text.out.find("\nstrays 4 (datagrams from no target)\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("black-holed"), std::string::npos) << text.out;

    const Result json = run({"-json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json summary = parsedJson(json.out);
    ASSERT_EQ(summary["flows"].size(), 2u) << json.out;
    EXPECT_EQ(summary["flows"][0]["fresh"], false) << json.out;
    EXPECT_EQ(summary["flows"][0]["strays"], 2) << json.out;
    EXPECT_EQ(summary["flows"][1]["fresh"], true) << json.out;
    EXPECT_EQ(summary["flows"][1]["strays"], 2) << json.out;
    EXPECT_EQ(summary["strays"], 8) << json.out;  // the run's: its target's four and four from no target
    EXPECT_EQ(summary["fresh_verdict"]["outcome"], "answering") << json.out;
    EXPECT_EQ(summary["fresh_verdict"]["fresh_answered"], summary["fresh_verdict"]["fresh_settled"]) << json.out;

    const Result metrics = run({"--format", "prometheus"});
    ASSERT_EQ(metrics.status, 0) << metrics.err;
    const TempDir dir("ramblet-fresh-strays");
    if (const auto check = promtoolCheck(metrics.out, dir.path())) {
        EXPECT_EQ(check->status, 0) << check->out << check->err << "\n" << metrics.out;
    }
    const auto strays = samplesOf(metrics.out, "probe_stray_datagrams");
    ASSERT_EQ(strays.size(), 2u) << metrics.out;
    for (const auto& [labels, count] : strays) EXPECT_EQ(count, "2") << labels << "\n" << metrics.out;
}

}  // namespace
}  // namespace ramblet::test
