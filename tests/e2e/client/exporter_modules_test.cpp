// SPDX-License-Identifier: MIT
// The probe endpoint's modules as an operator and a scraper meet them: a file of modules
// (--config) whose values each probe runs with, module= and the overrides a module allows,
// --config-check, SIGHUP reading the file again, and debug=true's log of one probe.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "exporterrun.hpp"
#include "harness.hpp"
#include "markreader.hpp"

namespace ramblet::test {
namespace {

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::trunc);
    file << text;
}

// Replaces the file whole, as an editor or a configuration manager does: a reader sees the old
// file or the new one, never half of it.
void replaceFile(const std::string& path, const std::string& text) {
    writeFile(path + ".new", text);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

std::string probePath(std::uint16_t port, const std::string& rest = "") {
    return "/probe?target=127.0.0.1:" + std::to_string(port) + rest;
}

void expectPromtoolPasses(const std::string& metrics) {
    TempDir dir("exporter-modules-metrics");
    const auto checked = promtoolCheck(metrics, dir.path());
    if (!checked) return;  // promtool is not installed: the text is checked by the tests that read it
    EXPECT_EQ(checked->status, 0) << checked->out << checked->err << "\n" << metrics;
}

const std::string twoModules =
    "modules:\n"
    "  default:\n"
    "    count: 2\n"
    "    interval: 10ms\n"
    "    wait: 500ms\n"
    "    overrides: [count]\n"
    "  strict:\n"
    "    count: 4\n"
    "    interval: 10ms\n"
    "    wait: 500ms\n"
    "    max_loss: 0\n"
    "    overrides: [wait]\n"
    "  quick:\n"
    "    count: 2\n"
    "    interval: 10ms\n"
    "    wait: 500ms\n"
    "    max_round_trip: 1us\n";

// module= picks the values the probe runs with; without it the module `default`; a request
// changes what its module allows and is refused, naming what there is, for the rest.
TEST(ProbeModules, ModulePicksTheValuesAndItsOverrides) {
    const Service service = startService();
    TempDir dir("exporter-modules");
    const std::string file = dir.path() + "/exporter.yml";
    writeFile(file, twoModules);
    const Exporter exporter = startExporter({"--allow", "127.0.0.0/8:" + std::to_string(service.port), "--config", file});
    ASSERT_NE(exporter.port, 0) << "no start-up line";
    const auto& lines = exporter.process->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "ramblet-ping: modules from " + file + ": 3 modules: default, strict, quick (without module=: default); "
              "at most 4000000 bytes a probe, 1250000 a second");

    struct Case {
        std::string query;
        int status;
        double sent;             // probe_packets_sent, when answered 200
        double success;          // probe_success, when answered 200
        std::string reason;      // the refusal, when not
    };
    const std::vector<Case> cases = {
        {"", 200, 2, 1, ""},
        {"&module=default", 200, 2, 1, ""},
        {"&count=3", 200, 3, 1, ""},
        {"&module=strict", 200, 4, 1, ""},
        {"&module=strict&wait=300ms", 200, 4, 1, ""},
        // Every reply came, but none within a microsecond: the module's condition fails the probe.
        {"&module=quick", 200, 2, 0, ""},
        {"&module=strict&count=1", 400, 0, 0,
         "400 Bad Request: count: module strict fixes count, interval, size, flows (a request may change wait)\n"},
        {"&interval=20ms", 400, 0, 0,
         "400 Bad Request: interval: module default fixes interval, wait, size, flows (a request may change count)\n"},
        {"&module=quick&wait=1s", 400, 0, 0,
         "400 Bad Request: wait: module quick fixes count, interval, wait, size, flows (a request may change none)\n"},
        {"&module=udp_echo", 400, 0, 0, "400 Bad Request: unknown module \"udp_echo\" (known: default, strict, quick)\n"},
        {"&module=strict&wait=0", 400, 0, 0, "400 Bad Request: wait: 0 is below 1ms (1ms to 10s)\n"},
    };
    for (const Case& c : cases) {
        const HttpReply reply = httpGet(exporter.port, probePath(service.port, c.query));
        ASSERT_EQ(reply.status, c.status) << c.query << "\n" << reply.head << reply.body;
        if (c.status != 200) {
            EXPECT_EQ(reply.body, c.reason) << c.query;
            continue;
        }
        EXPECT_EQ(sampleValue(reply.body, "probe_packets_sent"), c.sent) << c.query << "\n" << reply.body;
        EXPECT_EQ(sampleValue(reply.body, "probe_success"), c.success) << c.query << "\n" << reply.body;
        expectPromtoolPasses(reply.body);
    }
}

// A module's socket values reach the wire: its source ports, hop limit and DSCP/ECN byte, as the
// peer receives each probe.
TEST(ProbeModules, ProbesLeaveWithTheModulesSourcePortTtlAndTos) {
    const MarkReader peer(loopback4(0));
    const std::uint16_t sourcePort = freePort();
    TempDir dir("exporter-modules");
    const std::string file = dir.path() + "/exporter.yml";
    writeFile(file, "modules:\n"
                    "  marked:\n"
                    "    count: 2\n"
                    "    interval: 10ms\n"
                    "    wait: 100ms\n"
                    "    tos: 0xb8\n"
                    "    ttl: 7\n"
                    "    source_port: " + std::to_string(sourcePort) + "\n");
    const Exporter exporter = startExporter({"--allow", "127.0.0.0/8:" + std::to_string(portOf(peer.local())), "--config", file});
    ASSERT_NE(exporter.port, 0);
    const HttpReply reply = httpGet(exporter.port, "/probe?target=" + endpointText(peer.local()));  // the only module
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(sampleValue(reply.body, "probe_packets_sent"), 2) << reply.body;
    for (int probe = 0; probe < 2; ++probe) {
        const auto got = peer.next();
        ASSERT_TRUE(got) << "probe " << probe << " did not arrive";
        EXPECT_EQ(endpointText(got->from), "127.0.0.1:" + std::to_string(sourcePort));
        EXPECT_EQ(got->hops, 7);
        EXPECT_EQ(got->mark, 0xb8);
    }
}

std::string examplePath() { return std::string(RAMBLET_SOURCE_DIR) + "/packaging/ramblet-ping-exporter.yml"; }

// --config-check: status 0 and one line for a good file, the usual error status and one line that
// says where and why for a bad one; the example file shipped is good. --serve with a bad file
// does not start.
TEST(ProbeModules, ConfigCheckSaysWhetherTheFileIsGood) {
    TempDir dir("exporter-modules");
    struct Case {
        std::string name, text;
        int status;
        std::string line;  // FILE stands for the file's path
    };
    const std::vector<Case> cases = {
        {"good", "modules:\n  a:\n  b:\n    count: 5\n", 0,
         "ramblet-ping: FILE is good: 2 modules: a, b (without module=: a); at most 4000000 bytes a probe, 1250000 a "
         "second"},
        {"limits", "modules:\n  default:\nlimits:\n  probe_bytes: 1000\n", 0,
         "ramblet-ping: FILE is good: 1 module: default (without module=: default); at most 1000 bytes a probe, 1250000 "
         "a second"},
        {"unknown key", "modules:\n  a:\n    counts: 5\n", 2, "ramblet-ping: FILE:3: module a: unknown key \"counts\""},
        {"out of range", "modules:\n  a:\n    ttl: 256\n", 2, "ramblet-ping: FILE:3: module a: ttl: 256 is above 255 (1 to 255)"},
        {"not YAML", "modules: [\n", 2, "ramblet-ping: FILE:2: not YAML:"},
        {"empty", "", 2, "ramblet-ping: FILE: empty: a file of modules starts with modules:"},
    };
    for (const Case& c : cases) {
        const std::string file = dir.path() + "/" + std::to_string(&c - cases.data()) + ".yml";
        writeFile(file, c.text);
        const Result r = runToExit({pingPath(), "--config-check", file});
        std::string line = c.line;
        line.replace(line.find("FILE"), 4, file);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_TRUE(r.err.starts_with(line)) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
    }
    const Result missing = runToExit({pingPath(), "--config-check", dir.path() + "/none.yml"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "ramblet-ping: cannot read " + dir.path() + "/none.yml: no such file or directory\n");

    const Result example = runToExit({pingPath(), "--config-check", examplePath()});
    EXPECT_EQ(example.status, 0) << example.err;
    EXPECT_TRUE(example.err.starts_with("ramblet-ping: " + examplePath() + " is good: ")) << example.err;

    const std::string bad = dir.path() + "/bad.yml";
    writeFile(bad, "modules:\n  a:\n    count: 0\n");
    const Result refused = runToExit({pingPath(), "--serve", "127.0.0.1:0", "--config", bad});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "ramblet-ping: " + bad + ":3: module a: count: 0 is below 1 (1 to 1000)\n");
}

// SIGHUP reads the file again: a good file's modules answer the next requests, a bad one leaves
// those in use with one line saying why, and a probe running keeps the module it started with.
TEST(ProbeModules, SighupReadsTheFileAgain) {
    const Service service = startService();
    TempDir dir("exporter-modules");
    const std::string file = dir.path() + "/exporter.yml";
    writeFile(file, "modules:\n"
                    "  first:\n    count: 2\n    interval: 10ms\n    wait: 500ms\n"
                    "  slow:\n    count: 3\n    interval: 500ms\n    wait: 500ms\n");
    const Exporter exporter = startExporter({"--allow", "127.0.0.1:" + std::to_string(service.port), "--config", file});
    ASSERT_NE(exporter.port, 0);
    Process& process = *exporter.process;
    const auto sent = [&](const std::string& query) {
        const HttpReply reply = httpGet(exporter.port, probePath(service.port, query));
        return reply.status == 200 ? sampleValue(reply.body, "probe_packets_sent") : std::nullopt;
    };
    EXPECT_EQ(sent("&module=first"), 2);

    // A probe of `slow` runs on while the file loses that module.
    auto running = std::async(std::launch::async, [&] { return httpGet(exporter.port, probePath(service.port, "&module=slow")); });
    bool inFlight = false;
    for (int tries = 0; tries < 200 && !inFlight; ++tries) {
        inFlight = sampleValue(httpGet(exporter.port, "/metrics").body, "ramblet_ping_exporter_probes_in_flight") == 1;
        if (!inFlight) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(inFlight) << "the probe of slow never showed as running";

    replaceFile(file, "modules:\n  second:\n    count: 3\n    interval: 10ms\n    wait: 500ms\n");
    process.signal(SIGHUP);
    const auto reloaded = process.waitForLine("again", 5s);
    ASSERT_TRUE(reloaded) << "no line after SIGHUP";
    EXPECT_EQ(*reloaded, "ramblet-ping: read " + file + " again: 1 module: second (without module=: second); at most "
                         "4000000 bytes a probe, 1250000 a second");
    EXPECT_EQ(sent("&module=second"), 3);
    EXPECT_EQ(sent(""), 3) << "the file's only module is the one a request without module= gets";
    const HttpReply gone = httpGet(exporter.port, probePath(service.port, "&module=first"));
    EXPECT_EQ(gone.status, 400);
    EXPECT_EQ(gone.body, "400 Bad Request: unknown module \"first\" (known: second)\n");
    const HttpReply slow = running.get();
    ASSERT_EQ(slow.status, 200) << slow.body;
    EXPECT_EQ(sampleValue(slow.body, "probe_packets_sent"), 3) << "the running probe kept its module";

    // A bad file: one line, and the modules in use answer on.
    replaceFile(file, "modules:\n  third:\n    count: 0\n");
    process.signal(SIGHUP);
    const auto refused = process.waitForLine("stay", 5s);
    ASSERT_TRUE(refused) << "no line after SIGHUP with a bad file";
    EXPECT_EQ(*refused, "ramblet-ping: " + file + ":3: module third: count: 0 is below 1 (1 to 1000); the modules in use stay");
    EXPECT_EQ(sent("&module=second"), 3);
    // A file gone is no file to read.
    ASSERT_EQ(std::remove(file.c_str()), 0);
    process.signal(SIGHUP);
    const auto missing = process.waitForLine("stay", 5s);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "ramblet-ping: cannot read " + file + ": no such file or directory; the modules in use stay");
    EXPECT_EQ(sent("&module=second"), 3);
    // One line for each SIGHUP, and no more.
    process.drainLines(300ms);
    std::size_t aboutTheFile = 0;
    for (const std::string& line : process.lines())
        aboutTheFile += line.starts_with("ramblet-ping: " + file) || line.starts_with("ramblet-ping: read " + file) ||
                        line.starts_with("ramblet-ping: cannot read " + file);
    EXPECT_EQ(aboutTheFile, 3u);

    process.signal(SIGTERM);
    const auto status = process.waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Without --config, SIGHUP changes nothing and says so: it does not end the endpoint.
TEST(ProbeModules, SighupWithoutAFileChangesNothing) {
    const Service service = startService();
    const Exporter exporter = startExporter({"--allow", "127.0.0.1:" + std::to_string(service.port)});
    ASSERT_NE(exporter.port, 0);
    exporter.process->signal(SIGHUP);
    const auto line = exporter.process->waitForLine("SIGHUP", 5s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "ramblet-ping: SIGHUP: no --config file to read again; the module default stays");
    const HttpReply reply = httpGet(exporter.port, probePath(service.port, "&count=1"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(sampleValue(reply.body, "probe_packets_sent"), 1);
}

// The metrics that follow a log's marker line.
std::string metricsOfLog(const std::string& log) {
    const std::string marker = "\nmetrics the probe answers without debug=true:\n";
    const std::size_t at = log.find(marker);
    return at == std::string::npos ? std::string() : log.substr(at + marker.size());
}

// debug=true answers the probe's own log: the module and values, where the target led, each
// probe's line as ramblet-ping prints it, its statistics, then the metrics it would have answered.
TEST(ProbeModules, DebugAnswersTheProbesLog) {
    const Service service = startService();
    const std::uint16_t closedPort = freePort();
    const Exporter exporter =
        startExporter({"--allow", "127.0.0.1:" + std::to_string(service.port) + "," + std::to_string(closedPort)});
    ASSERT_NE(exporter.port, 0);
    const std::string target = "127.0.0.1:" + std::to_string(service.port);

    const HttpReply answered = httpGet(exporter.port, probePath(service.port, "&count=2&interval=10ms&wait=500ms&debug=true"));
    ASSERT_EQ(answered.status, 200) << answered.body;
    EXPECT_NE(answered.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << answered.head;
    const std::string& log = answered.body;
    EXPECT_TRUE(log.starts_with("probe of " + target + " with module default: count=2 interval=10ms wait=500ms size=64 "
                                "flows=1\n127.0.0.1 resolved to 127.0.0.1; probing " + target + "\n"))
        << log;
    for (const std::string seq : {"seq=0", "seq=1"})
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\[\d+\.\d{6}\] 64 bytes from )" + target + ": " + seq +
                                                      R"( time=\d+\.\d{3} ms\n)")))
            << seq << "\n" << log;
    EXPECT_NE(log.find("--- " + target + " ramblet-ping statistics ---\n2 packets transmitted, 2 received, 0% packet loss"),
              std::string::npos)
        << log;
    const std::string metrics = metricsOfLog(log);
    EXPECT_EQ(sampleValue(metrics, "probe_success"), 1) << log;
    EXPECT_EQ(sampleValue(metrics, "probe_packets_sent"), 2) << log;
    expectPromtoolPasses(metrics);

    // Nobody there: the kernel's refusals, each on ping's line, and the probes left unanswered.
    const HttpReply closed = httpGet(exporter.port, probePath(closedPort, "&count=2&interval=10ms&wait=100ms&debug=true"));
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_NE(closed.body.find("] From 127.0.0.1 seq=0: Destination Port Unreachable\n"), std::string::npos) << closed.body;
    EXPECT_EQ(sampleValue(metricsOfLog(closed.body), "probe_success"), 0) << closed.body;

    // A name that does not resolve: why, then the metrics of a failed probe.
    const HttpReply unresolved = httpGet(exporter.port, "/probe?target=no-such-host.invalid&count=1&wait=10ms&debug=true");
    ASSERT_EQ(unresolved.status, 200) << unresolved.body;
    EXPECT_NE(unresolved.body.find("\ncannot resolve no-such-host.invalid: "), std::string::npos) << unresolved.body;
    EXPECT_EQ(sampleValue(metricsOfLog(unresolved.body), "probe_success"), 0) << unresolved.body;

    // Without debug, or with debug=false, the metrics alone.
    const HttpReply plain = httpGet(exporter.port, probePath(service.port, "&count=1&debug=false"));
    ASSERT_EQ(plain.status, 200);
    EXPECT_TRUE(plain.body.starts_with("# HELP")) << plain.body;

    // A probe answered with its log is counted as the probe ended, as one without: `ok` is
    // /metrics' alone.
    const HttpReply counts = httpGet(exporter.port, "/metrics");
    const auto outcome = [&](const std::string& name) {
        return sampleValue(counts.body, "ramblet_ping_exporter_requests_total{outcome=\"" + name + "\"}");
    };
    EXPECT_EQ(outcome("probe_ok"), 2) << counts.body;
    EXPECT_EQ(outcome("probe_failed"), 2) << counts.body;
    EXPECT_EQ(outcome("ok"), 0) << counts.body;
}

}  // namespace
}  // namespace ramblet::test
