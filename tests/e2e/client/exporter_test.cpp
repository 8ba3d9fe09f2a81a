// SPDX-License-Identifier: MIT
// ramblet-ping --serve, the probe endpoint, as a scraper and an operator meet it: probes of a real
// ramblet and of a closed port, every refusal with its status and reason (and the next request
// still served), its own figures, and its end on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <future>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporterrun.hpp"
#include "harness.hpp"

namespace ramblet::test {
namespace {

// promtoolCheck gives nothing when promtool is absent; otherwise a nonzero status fails the
// expectation, printing promtool's stdout and stderr and then the metrics text it was given, so a
// rejected line can be found in the reply.
void expectPromtoolPasses(const std::string& metrics) {
    TempDir dir("exporter-metrics");
    const auto checked = promtoolCheck(metrics, dir.path());
    if (!checked) return;  // promtool is not installed: the text is checked by the tests that read it
    EXPECT_EQ(checked->status, 0) << checked->out << checked->err << "\n" << metrics;
}

// The values of the samples of `family` whose labels hold `label`, in the order written.
std::vector<double> samplesOf(const std::string& metrics, const std::string& family, const std::string& label) {
    // A line matches when it starts with `family{`, so samples without labels, the `# HELP` and `#
    // TYPE` lines, and longer names such as `probe_errors_total` are left out; `label` may match
    // anywhere in the line.
    std::vector<double> values;
    std::istringstream lines(metrics);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(family + "{") && line.find(label) != std::string::npos)
            values.push_back(std::stod(line.substr(line.rfind(' ') + 1)));
    return values;
}

// `target` goes in as given, so callers percent-encode it themselves, and `rest` is appended raw,
// so it must begin with `&`.
std::string probePath(const std::string& target, const std::string& rest = "") {
    return "/probe?target=" + target + rest;
}

// Both the live service port and a port nobody listens on are allowed on IPv4 and IPv6 loopback,
// so every probe below passes --allow and only its result differs.
TEST(ProbeEndpoint, ProbesARambletAndAClosedPort) {
    const Service service = startService();
    const std::uint16_t closedPort = freePort();
    // The ports are joined as "A,B", the list form that --allow takes after the address and that
    // the start-up line echoes back.
    const std::string ports = std::to_string(service.port) + "," + std::to_string(closedPort);
    const Exporter exporter = startExporter({"--allow", "127.0.0.0/8:" + ports, "--allow", "[::1]:" + ports});
    ASSERT_NE(exporter.port, 0) << "no start-up line";
    EXPECT_NE(exporter.startLine.find("probing only 127.0.0.0/8:" + ports + ", [::1/128]:" + ports), std::string::npos)
        << exporter.startLine;
    // No limit options are given, so these are the defaults: 64 probes at once, 4000000 bytes per
    // probe and 1250000 bytes a second across all probes.
    EXPECT_NE(exporter.startLine.find("at most 64 probes at once, sending at most 4000000 bytes each and 1250000 a second together"),
              std::string::npos)
        << exporter.startLine;

    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    // Four datagrams 10ms apart, with 500ms left for the last reply, so all four are expected back
    // and the loss ratio is 0.
    const HttpReply answered = httpGet(exporter.port, probePath(target, "&count=4&interval=10ms&wait=500ms"));
    ASSERT_EQ(answered.status, 200) << answered.head << answered.body;
    EXPECT_NE(answered.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << answered.head;
    EXPECT_EQ(sampleValue(answered.body, "probe_success"), 1);
    EXPECT_GT(sampleValue(answered.body, "probe_duration_seconds").value_or(0), 0);
    // One probe's figures are gauges without a label naming the target: Prometheus adds `instance`.
    EXPECT_EQ(sampleValue(answered.body, "probe_packets_sent"), 4) << answered.body;
    EXPECT_EQ(sampleValue(answered.body, "probe_packets_received"), 4) << answered.body;
    EXPECT_EQ(sampleValue(answered.body, "probe_packet_loss_ratio"), 0) << answered.body;
    EXPECT_GT(sampleValue(answered.body, "probe_round_trip_avg_seconds").value_or(0), 0) << answered.body;
    EXPECT_EQ(sampleValue(answered.body, "probe_ip_protocol"), 4) << answered.body;
    // The target never appears in the body: no sample carries it as a label, since Prometheus
    // names the series through `instance`.
    EXPECT_EQ(answered.body.find(target), std::string::npos) << answered.body;
    // No family is typed counter: every figure of one probe is a gauge, because each scrape is a
    // new probe.
    EXPECT_EQ(answered.body.find(" counter\n"), std::string::npos) << answered.body;
    expectPromtoolPasses(answered.body);

    // IPv6, the brackets and colons encoded as Prometheus sends them.
    const HttpReply overIPv6 =
        httpGet(exporter.port, probePath("%5B%3A%3A1%5D%3A" + std::to_string(service.port), "&count=2&interval=10ms"));
    ASSERT_EQ(overIPv6.status, 200) << overIPv6.head << overIPv6.body;
    EXPECT_EQ(sampleValue(overIPv6.body, "probe_success"), 1) << overIPv6.body;
    EXPECT_EQ(sampleValue(overIPv6.body, "probe_ip_protocol"), 6) << overIPv6.body;

    // Nobody listens there: the kernel's port-unreachable errors, no reply.
    const HttpReply closed = httpGet(exporter.port, probePath("127.0.0.1:" + std::to_string(closedPort), "&count=2&wait=200ms"));
    ASSERT_EQ(closed.status, 200) << closed.head << closed.body;
    EXPECT_EQ(sampleValue(closed.body, "probe_success"), 0) << closed.body;
    EXPECT_EQ(sampleValue(closed.body, "probe_packets_received"), 0) << closed.body;
    EXPECT_EQ(samplesOf(closed.body, "probe_errors", "kind=\"refused\""), (std::vector<double>{2}))
        << closed.body;
    expectPromtoolPasses(closed.body);

    // Four flows: each source port a flow of its own, two probes each, all answered.
    const HttpReply flows = httpGet(exporter.port, probePath(target, "&count=8&interval=10ms&wait=500ms&flows=4"));
    ASSERT_EQ(flows.status, 200) << flows.head << flows.body;
    EXPECT_EQ(sampleValue(flows.body, "probe_success"), 1) << flows.body;
    EXPECT_EQ(samplesOf(flows.body, "probe_packets_received", "flow=\""), (std::vector<double>{2, 2, 2, 2}))
        << flows.body;
    // The kernel chose the ports: a flow is known by its index, not by a port that changes every scrape.
    EXPECT_EQ(flows.body.find("source_port="), std::string::npos) << flows.body;
    // With every flow fully answered, no flow stands apart from the others, so each outlier gauge
    // is 0.
    EXPECT_EQ(samplesOf(flows.body, "probe_flow_outlier", "flow=\""), (std::vector<double>{0, 0, 0, 0})) << flows.body;
    expectPromtoolPasses(flows.body);

    // A name that does not resolve is a failed probe, as monitoring counts it.
    const HttpReply unresolved = httpGet(exporter.port, probePath("no-such-host.invalid", "&count=1&wait=10ms"));
    ASSERT_EQ(unresolved.status, 200) << unresolved.head << unresolved.body;
    EXPECT_EQ(sampleValue(unresolved.body, "probe_success"), 0) << unresolved.body;
    // All four reasons are written, one sample each, and only `no_such_name` is 1; the expected
    // vector depends on that being the first reason written.
    EXPECT_EQ(samplesOf(unresolved.body, "probe_target_unresolved", "reason="), (std::vector<double>{1, 0, 0, 0}))
        << unresolved.body;
    EXPECT_NE(unresolved.body.find("probe_target_unresolved{reason=\"no_such_name\"} 1\n"), std::string::npos)
        << unresolved.body;
    // The lookup time is written even though the name failed to resolve, and it is at least 0.
    EXPECT_GE(sampleValue(unresolved.body, "probe_dns_lookup_time_seconds").value_or(-1), 0) << unresolved.body;
    expectPromtoolPasses(unresolved.body);
    // Across all these probes the exporter has written nothing to stdout.
    EXPECT_EQ(exporter.process->stdoutText(), "");

    // Succeeded and failed probes are counted apart.
    const HttpReply metrics = httpGet(exporter.port, "/metrics");
    // probe_ok counts the three probes that succeeded (IPv4, IPv6, four flows); probe_failed
    // counts the closed port and the name that did not resolve; this /metrics request is not
    // counted yet.
    EXPECT_EQ(sampleValue(metrics.body, "ramblet_ping_exporter_requests_total{outcome=\"probe_ok\"}"), 3) << metrics.body;
    EXPECT_EQ(sampleValue(metrics.body, "ramblet_ping_exporter_requests_total{outcome=\"probe_failed\"}"), 2) << metrics.body;
    EXPECT_EQ(sampleValue(metrics.body, "ramblet_ping_exporter_requests_total{outcome=\"ok\"}"), 0) << metrics.body;
}

// Every refusal: its status and the reason in one line, the exporter serving the next request,
// and /metrics counting each by its outcome.
TEST(ProbeEndpoint, RefusesWithStatusAndReasonAndServesTheNextRequest) {
    const Service service = startService();
    const std::string port = std::to_string(service.port);
    const Exporter exporter = startExporter({"--allow", "127.0.0.1:" + port, "--allow", "127.0.0.4"});
    ASSERT_NE(exporter.port, 0);
    const std::string target = "127.0.0.1:" + port;
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"outside --allow", getRequest(probePath("127.0.0.2:" + port)), 403,
         "403 Forbidden: target 127.0.0.2:" + port + " (127.0.0.2) is outside --allow (127.0.0.1/32:" + port +
             ", 127.0.0.4/32:9596,7)"},
        {"IPv4-mapped outside --allow", getRequest(probePath("%5B%3A%3Affff%3A127.0.0.3%5D")), 403, "is outside --allow"},
        {"a port --allow does not give", getRequest(probePath("127.0.0.1:53")), 403,
         "403 Forbidden: target 127.0.0.1:53 (127.0.0.1): port 53 is not allowed at 127.0.0.1, where --allow gives ports " +
             port},
        {"a port beside the usual ones", getRequest(probePath("127.0.0.4:" + port)), 403,
         "port " + port + " is not allowed at 127.0.0.4, where --allow gives ports 9596, 7"},
        {"more bytes than a probe may send", getRequest(probePath(target, "&count=1000&interval=1ms&size=65507")), 400,
         "400 Bad Request: the probe would send 65535000 bytes (1000 datagrams of 65535 bytes, IP and UDP headers counted), "
         "more than the 4000000 one probe may send"},
        {"a scrape timeout of hours", getRequest(probePath(target, "&count=1000&interval=10s"), "X-Prometheus-Scrape-Timeout-Seconds: 20000\r\n"),
         400, "the probe may take 10001s (count x interval + wait), more than the scrape's timeout allows: 59.5s (the timeout, at most 60s, less 0.5s)"},
        {"count out of range", getRequest(probePath(target, "&count=0")), 400, "400 Bad Request: count: 0 is below 1 (1 to 1000)"},
        {"wait out of range", getRequest(probePath(target, "&wait=11s")), 400, "wait: 11s is above 10s (1ms to 10s)"},
        {"unknown parameter", getRequest(probePath(target, "&modul=udp")), 400, "unknown parameter \"modul\""},
        {"unknown module", getRequest(probePath(target, "&module=udp")), 400, "unknown module \"udp\" (known: default)"},
        {"no target", getRequest("/probe"), 400, "target: missing"},
        {"flows out of range", getRequest(probePath(target, "&flows=65")), 400, "flows: 65 is above 64 (1 to 64)"},
        {"longer than the scrape's timeout", getRequest(probePath(target), "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n"), 400,
         "the probe may take 1.3s (count x interval + wait), more than the scrape's timeout allows: 500ms"},
        {"longer than the default timeout", getRequest(probePath(target, "&count=1000&interval=10ms")), 400,
         "more than the scrape's timeout allows: 9.5s"},
        {"unknown path", getRequest("/probes"), 404, "404 Not Found"},
        {"not GET", "POST /probe?target=" + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
         "405 Method Not Allowed: only GET is answered"},
        {"header too large", getRequest("/metrics", "X-Filler: " + std::string(9000, 'a') + "\r\n"), 431,
         "431 Request Header Fields Too Large: request header larger than 8192 bytes"},
        {"a body", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413, "413 Payload Too Large: request body"},
        {"not HTTP", "HELLO\r\n\r\n", 400, "400 Bad Request: malformed request"},
    };
    // After each refusal a good probe must still be answered, so no refused request can stop the
    // exporter or leave it stuck. Each such probe also adds to probe_ok.
    for (const Case& c : cases) {
        const HttpReply refused = httpExchange(exporter.port, c.request);
        EXPECT_EQ(refused.status, c.status) << c.name << "\n" << refused.head << refused.body;
        EXPECT_NE(refused.body.find(c.reason), std::string::npos) << c.name << ": " << refused.body;
        // The first newline must be the last character, so a refusal body is a single line ending
        // in `\n`.
        EXPECT_EQ(refused.body.find('\n'), refused.body.size() - 1) << c.name << ": one line: " << refused.body;
        // The wait is 500ms so the single datagram's reply surely arrives and the probe succeeds.
        const HttpReply next = httpGet(exporter.port, probePath(target, "&count=1&wait=500ms"));
        EXPECT_EQ(next.status, 200) << "after " << c.name;
        EXPECT_EQ(sampleValue(next.body, "probe_success"), 1) << "after " << c.name;
    }
    const HttpReply metrics = httpGet(exporter.port, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    expectPromtoolPasses(metrics.body);
    const auto outcome = [&](const std::string& name) {
        return sampleValue(metrics.body, "ramblet_ping_exporter_requests_total{outcome=\"" + name + "\"}");
    };
    // Each refusal of the table under the outcome its status names, and nowhere else.
    const auto refusedWith = [&](std::initializer_list<int> statuses) {
        // This counts the table rows whose status is in `statuses`; 413 and 431 are both counted
        // under too_large.
        return static_cast<double>(std::count_if(cases.begin(), cases.end(), [&](const Case& c) {
            return std::find(statuses.begin(), statuses.end(), c.status) != statuses.end();
        }));
    };
    EXPECT_EQ(outcome("forbidden"), refusedWith({403})) << metrics.body;
    EXPECT_EQ(outcome("bad_request"), refusedWith({400})) << metrics.body;
    EXPECT_EQ(outcome("not_found"), refusedWith({404})) << metrics.body;
    EXPECT_EQ(outcome("method_not_allowed"), refusedWith({405})) << metrics.body;
    EXPECT_EQ(outcome("too_large"), refusedWith({413, 431})) << metrics.body;
    // One successful probe follows each refusal in the loop, so probe_ok equals the number of
    // cases.
    EXPECT_EQ(outcome("probe_ok"), static_cast<double>(cases.size())) << metrics.body;
    EXPECT_EQ(outcome("ok"), 0) << "this /metrics is counted once answered: " << metrics.body;
    // Every probe has ended by now, so no probe is left running.
    EXPECT_EQ(sampleValue(metrics.body, "ramblet_ping_exporter_probes_in_flight"), 0) << metrics.body;
}

// Without --allow every target is refused, and the start-up line says so.
TEST(ProbeEndpoint, RefusesEveryTargetWithoutAllow) {
    const Service service = startService();
    const Exporter exporter = startExporter({});
    ASSERT_NE(exporter.port, 0);
    EXPECT_NE(exporter.startLine.find("no --allow given: every target is refused"), std::string::npos) << exporter.startLine;
    const HttpReply refused = httpGet(exporter.port, probePath("127.0.0.1:" + std::to_string(service.port)));
    EXPECT_EQ(refused.status, 403);
    // The whole body is compared, not just a part of it: with no --allow, the refusal comes before
    // any parsing or resolving of the target.
    EXPECT_EQ(refused.body, "403 Forbidden: no --allow was given: every target is refused\n");
}

// A request that never finishes its header gets 408 when its time is up; others are served
// meanwhile and after.
TEST(ProbeEndpoint, AnswersASlowRequestWithATimeout) {
    const Service service = startService();
    const Exporter exporter = startExporter({"--allow", "127.0.0.1:" + std::to_string(service.port)});
    ASSERT_NE(exporter.port, 0);
    // The header ends at "HTT", without CRLF, so it never completes. It runs on its own thread so
    // that the main thread can send a probe while the exporter is still waiting on it.
    auto slow = std::async(std::launch::async, [&] { return httpExchange(exporter.port, "GET /probe?target=127.0.0.1 HTT"); });
    const std::string probe = probePath("127.0.0.1:" + std::to_string(service.port), "&count=1");
    // This is answered before the slow request's 5s are up, so one unfinished connection does not
    // hold up other requests.
    EXPECT_EQ(httpGet(exporter.port, probe).status, 200) << "while a slow request waits";
    const HttpReply timedOut = slow.get();
    EXPECT_EQ(timedOut.status, 408) << timedOut.head;
    EXPECT_EQ(timedOut.body, "408 Request Timeout: request not complete within 5s\n");
    EXPECT_EQ(httpGet(exporter.port, probe).status, 200) << "after the slow request";
    const HttpReply metrics = httpGet(exporter.port, "/metrics");
    // The slow request is counted once, under timeout, and not under bad_request.
    EXPECT_EQ(sampleValue(metrics.body, "ramblet_ping_exporter_requests_total{outcome=\"timeout\"}"), 1) << metrics.body;
}

// Beyond --max-probes a probe is refused at once with 503, while the one running goes on.
TEST(ProbeEndpoint, RefusesProbesBeyondTheLimit) {
    const Service service = startService();
    // --max-probes 1 lets only one probe run at a time, so any second probe that arrives while the
    // first runs is over the limit.
    const Exporter exporter = startExporter({"--allow", "127.0.0.1:" + std::to_string(service.port), "--max-probes", "1"});
    ASSERT_NE(exporter.port, 0);
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    // Long enough to be sure to overlap: its last probe leaves 2 s after the first.
    auto running = std::async(std::launch::async, [&] { return httpGet(exporter.port, probePath(target, "&count=3&interval=1s")); });
    bool inFlight = false;
    // /metrics is polled about every 10ms, up to 200 times, until the in-flight gauge reads 1.
    // Only then is the second probe sent, so the refusal cannot come from sending too early.
    for (int tries = 0; tries < 200 && !inFlight; ++tries) {
        const HttpReply metrics = httpGet(exporter.port, "/metrics");
        inFlight = sampleValue(metrics.body, "ramblet_ping_exporter_probes_in_flight") == 1;
        if (!inFlight) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(inFlight) << "the first probe never showed as running";
    const HttpReply refused = httpGet(exporter.port, probePath(target, "&count=1"));
    EXPECT_EQ(refused.status, 503);
    // The 503 comes at once, not after waiting for a slot, and the message counts one probe in the
    // singular.
    EXPECT_EQ(refused.body, "503 Service Unavailable: 1 probe is running, the most at once (--max-probes)\n");
    const HttpReply first = running.get();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(sampleValue(first.body, "probe_success"), 1);
    // The slot is freed when the first probe ends, so the limit refuses only while a probe is
    // running.
    EXPECT_EQ(httpGet(exporter.port, probePath(target, "&count=1")).status, 200) << "once the first is done";
}

// SIGTERM ends it, a probe in flight too, with status 0 and a last line.
TEST(ProbeEndpoint, EndsOnSigterm) {
    // The probe targets a port nobody listens on, so no reply can end it early and it would run
    // its full length.
    const std::uint16_t closedPort = freePort();
    const Exporter exporter = startExporter({"--allow", "127.0.0.1:" + std::to_string(closedPort)});
    ASSERT_NE(exporter.port, 0);
    // A probe that would take 8 s if left alone.
    auto running = std::async(std::launch::async, [&] {
        return httpGet(exporter.port, probePath("127.0.0.1:" + std::to_string(closedPort), "&count=4&interval=2s&wait=1s"));
    });
    bool inFlight = false;
    for (int tries = 0; tries < 200 && !inFlight; ++tries) {
        inFlight = sampleValue(httpGet(exporter.port, "/metrics").body, "ramblet_ping_exporter_probes_in_flight") == 1;
        if (!inFlight) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(inFlight);
    exporter.process->signal(SIGTERM);
    // The 5s limit is shorter than the 8s probe, so exiting in time shows that SIGTERM cuts the
    // probe short rather than waiting for it.
    const auto status = exporter.process->waitExit(5s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(exporter.process->waitForLine("stopped", 1s).has_value());
    // The reply to the cut-short probe is not checked; the wait joins the thread, whose lambda
    // holds a reference to `exporter`.
    running.wait();
}

TEST(ProbeEndpoint, RefusesToStartOnWrongOptions) {
    // Every case must exit with status 2 and print nothing on stdout. `rfind(message, 0) == 0`
    // checks that stderr begins with the message.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--serve", "localhost:9597"}, "ramblet-ping: --serve: \"localhost:9597\" is not [ADDRESS]:PORT"},
        {{"--serve", "127.0.0.1:0", "--allow", "10.0.0.1/8"}, "ramblet-ping: --allow: \"10.0.0.1/8\" has bits set beyond"},
        {{"--serve", "127.0.0.1:0", "-c", "3", "127.0.0.1"},
         "ramblet-ping: --serve takes no -c with targets: it probes them until stopped"},
        {{"--serve", "127.0.0.1:0", "-s", "70000", "127.0.0.1"}, "ramblet-ping: -s: 70000 is above"},
        {{"--serve", "127.0.0.1:0", "--allow", "10.0.0.0/8:0"}, "ramblet-ping: --allow: \"10.0.0.0/8:0\": \"0\" is not a port"},
        {{"--serve", "127.0.0.1:0", "-mtu"}, "ramblet-ping: --serve takes no --mtu: it is for a run of one target"},
        {{"-f", "--serve", "127.0.0.1:0"}, "ramblet-ping: --serve takes no -f: it is for a run of one target"},
    };
    for (const auto& [args, message] : cases) {
        const Result result = ping(args, 10s);
        EXPECT_EQ(result.status, 2) << message;
        EXPECT_EQ(result.err.rfind(message, 0), 0u) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // A port already taken: by an exporter of this test.
    const Exporter first = startExporter({});
    ASSERT_NE(first.port, 0);
    const Result taken = ping({"--serve", "127.0.0.1:" + std::to_string(first.port)}, 10s);
    EXPECT_EQ(taken.status, 2);
    EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port) + ": bind:"), std::string::npos)
        << taken.err;
}

}  // namespace
}  // namespace ramblet::test
