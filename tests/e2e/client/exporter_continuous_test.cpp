// SPDX-License-Identifier: MIT
// ramblet-ping --serve with targets of its own, as Prometheus and an operator meet it: counters
// that only grow across scrapes and add up (a ramblet that answers, a closed port, a target whose
// datagrams a firewall drops), the targets read again at SIGHUP, /probe beside them with --allow,
// and its end on SIGTERM and SIGINT.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporterrun.hpp"
#include "harness.hpp"

namespace ramblet::test {
namespace {

// Every sample of a metrics text, by name and labels.
std::map<std::string, double> samples(const std::string& metrics) {
    std::map<std::string, double> found;
    std::istringstream lines(metrics);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.starts_with("#")) continue;
        const std::size_t space = line.rfind(' ');
        found[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return found;
}

std::string metrics(const Exporter& exporter) {
    const HttpReply reply = httpGet(exporter.port, "/metrics");
    EXPECT_EQ(reply.status, 200) << reply.head << reply.body;
    return reply.body;
}

std::string labelsOf(const std::string& target, const std::string& address, std::uint16_t port, const std::string& more = "") {
    return "{target=\"" + target + "\",address=\"" + address + "\",port=\"" + std::to_string(port) + "\"" + more + "}";
}

// The value of `family`'s sample under `labels` ("{...}"), or -1 when there is none.
double valueOf(const std::map<std::string, double>& found, const std::string& family, const std::string& labels) {
    const auto it = found.find(family + labels);
    return it == found.end() ? -1 : it->second;
}

double errorsOf(const std::map<std::string, double>& found, const std::string& labels, const std::string& kind) {
    std::string withKind = labels;
    withKind.insert(withKind.size() - 1, ",kind=\"" + kind + "\"");
    return valueOf(found, "ramblet_ping_errors_total", withKind);
}

bool isCounterSample(const std::string& key) {
    const std::string name = key.substr(0, key.find('{'));
    return name.ends_with("_total") || name.ends_with("_bucket") || name.ends_with("_count") || name.ends_with("_sum");
}

void expectPromtoolPasses(const std::string& text) {
    TempDir dir("prober-metrics");
    const auto checked = promtoolCheck(text, dir.path());
    if (!checked) return;  // promtool is not installed: the text is checked by the tests that read it
    EXPECT_EQ(checked->status, 0) << checked->out << checked->err << "\n" << text;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A ramblet that answers and a closed port, 10 probes a second each: over 10 scrapes no counter
// goes back and no series goes away; the probes sent follow the time passed, the ramblet answers
// each but those in flight, the closed port none, and the histogram counts every answer.
TEST(ContinuousProber, CountersOnlyGrowAndAddUp) {
    const Service service = startService();
    const std::uint16_t closed = freePort();
    const std::string answering = "127.0.0.1:" + std::to_string(service.port);
    const std::string refusing = "127.0.0.1:" + std::to_string(closed);
    const auto started = Clock::now();
    const Exporter exporter = startExporter({"-i", "100ms", "-W", "300ms", answering, refusing});
    ASSERT_NE(exporter.port, 0) << "no start-up line";
    EXPECT_NE(exporter.startLine.find("(/metrics): probing 2 targets until stopped"), std::string::npos) << exporter.startLine;

    std::map<std::string, double> before;
    std::string last;
    for (int scrape = 0; scrape < 10; ++scrape) {
        std::this_thread::sleep_for(300ms);
        last = metrics(exporter);
        const auto now = samples(last);
        for (const auto& [key, value] : before) {
            if (!isCounterSample(key)) continue;
            const auto it = now.find(key);
            ASSERT_NE(it, now.end()) << "gone at scrape " << scrape << ": " << key;
            EXPECT_GE(it->second, value) << "went back at scrape " << scrape << ": " << key;
        }
        before = now;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    expectPromtoolPasses(last);

    const std::string ok = labelsOf(answering, "127.0.0.1", service.port);
    const std::string no = labelsOf(refusing, "127.0.0.1", closed);
    const double sent = valueOf(before, "ramblet_ping_probes_sent_total", ok);
    // 10 a second from the start line on, which comes after `started`: a few short, none over.
    EXPECT_LE(sent, elapsed * 10 + 1) << last;
    EXPECT_GE(sent, elapsed * 10 * 0.7 - 5) << last;
    const double replies = valueOf(before, "ramblet_ping_replies_total", ok);
    EXPECT_GE(replies, sent - 4) << "at most 4 probes within their 300 ms wait\n" << last;
    EXPECT_EQ(valueOf(before, "ramblet_ping_probes_lost_total", ok), 0) << last;
    EXPECT_EQ(valueOf(before, "ramblet_ping_round_trip_seconds_count", ok), replies);
    EXPECT_EQ(valueOf(before, "ramblet_ping_round_trip_seconds_bucket", ok.substr(0, ok.size() - 1) + ",le=\"+Inf\"}"), replies);
    EXPECT_GT(valueOf(before, "ramblet_ping_round_trip_seconds_sum", ok), 0);

    const double refusedSent = valueOf(before, "ramblet_ping_probes_sent_total", no);
    EXPECT_GT(refusedSent, elapsed * 10 * 0.7 - 5) << last;
    EXPECT_EQ(valueOf(before, "ramblet_ping_replies_total", no), 0);
    EXPECT_GE(valueOf(before, "ramblet_ping_probes_lost_total", no), refusedSent - 4) << last;
    EXPECT_GT(errorsOf(before, no, "refused"), 0) << last;
    EXPECT_EQ(valueOf(before, "ramblet_ping_round_trip_seconds_count", no), 0);
    EXPECT_EQ(valueOf(before, "ramblet_ping_prober_targets", ""), 2);
}

// In a network of the test's own a firewall drops every datagram to one address: its probes are
// lost with no error, on each of its flows, which are told apart by number and by the source port
// --source-port fixes.
TEST(ContinuousProber, ATargetWhoseDatagramsAreDroppedLosesEveryProbe) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
    if (shell("command -v iptables >/dev/null") != 0) GTEST_SKIP() << "iptables is not installed";
    ASSERT_EQ(shell("iptables -A INPUT -p udp -d 127.0.0.5 -j DROP"), 0);
    const Service service = startService();
    const std::string dropped = "127.0.0.5:" + std::to_string(service.port);
    const std::string answering = "127.0.0.1:" + std::to_string(service.port);
    const Exporter exporter =
        startExporter({"-i", "100ms", "-W", "200ms", "--flows", "2", "--source-port", "41000", dropped, answering});
    ASSERT_NE(exporter.port, 0) << "no start-up line";
    std::this_thread::sleep_for(1500ms);
    const std::string text = metrics(exporter);
    const auto found = samples(text);
    for (const int flow : {0, 1}) {
        const std::string more = ",flow=\"" + std::to_string(flow) + "\",source_port=\"" + std::to_string(41000 + flow) + "\"";
        const std::string lost = labelsOf(dropped, "127.0.0.5", service.port, more);
        const double sent = valueOf(found, "ramblet_ping_probes_sent_total", lost);
        EXPECT_GE(sent, 4) << text;
        EXPECT_EQ(valueOf(found, "ramblet_ping_replies_total", lost), 0) << text;
        EXPECT_GE(valueOf(found, "ramblet_ping_probes_lost_total", lost), sent - 2) << text;
        for (const char* kind : {"unreachable", "refused", "ttl_exceeded", "too_big", "send_refused", "other"})
            EXPECT_EQ(errorsOf(found, lost, kind), 0) << kind;
        const std::string ok = labelsOf(answering, "127.0.0.1", service.port, more);
        EXPECT_GE(valueOf(found, "ramblet_ping_replies_total", ok), 4) << text;
        EXPECT_EQ(valueOf(found, "ramblet_ping_probes_lost_total", ok), 0) << text;
    }
    expectPromtoolPasses(text);
}

// SIGHUP reads --file again: a target that stays keeps its series and goes on counting, a new
// one starts at zero, one no longer listed goes; a file that cannot be read keeps the targets
// as they were, and says why.
TEST(ContinuousProber, SighupReadsTheFileAgain) {
    const Service service = startService();
    const TempDir dir("prober-targets");
    const std::string file = dir.path() + "/targets";
    const std::string port = std::to_string(service.port);
    const std::string kept = "127.0.0.1:" + port, gone = "127.0.0.2:" + port, added = "127.0.0.3:" + port;
    writeFile(file, kept + "\n" + gone + "  # goes\n");
    Exporter exporter = startExporter({"-i", "100ms", "-W", "300ms", "--file", file});
    ASSERT_NE(exporter.port, 0) << "no start-up line";
    const std::string keptLabels = labelsOf(kept, "127.0.0.1", service.port);
    const std::string goneLabels = labelsOf(gone, "127.0.0.2", service.port);
    const std::string addedLabels = labelsOf(added, "127.0.0.3", service.port);
    std::this_thread::sleep_for(1s);
    const auto first = samples(metrics(exporter));
    const double keptBefore = valueOf(first, "ramblet_ping_replies_total", keptLabels);
    EXPECT_GE(keptBefore, 5);
    EXPECT_GE(valueOf(first, "ramblet_ping_replies_total", goneLabels), 5);

    writeFile(file, "# the list as changed\n" + added + "\n" + kept + "\n");
    exporter.process->signal(SIGHUP);
    const auto reread = exporter.process->waitForLine("targets read again", 5s);
    ASSERT_TRUE(reread) << "no line on stderr after SIGHUP";
    EXPECT_NE(reread->find("probing 2 targets (1 kept, 1 new, 1 no longer listed)"), std::string::npos) << *reread;
    std::this_thread::sleep_for(500ms);
    const std::string afterText = metrics(exporter);
    const auto after = samples(afterText);
    EXPECT_GE(valueOf(after, "ramblet_ping_replies_total", keptLabels), keptBefore + 2) << afterText;
    const double addedReplies = valueOf(after, "ramblet_ping_replies_total", addedLabels);
    EXPECT_GE(addedReplies, 1) << afterText;
    EXPECT_LT(addedReplies, keptBefore) << "a new target starts at zero\n" << afterText;
    EXPECT_EQ(afterText.find("127.0.0.2"), std::string::npos) << "the series of a target no longer listed stay\n" << afterText;
    EXPECT_EQ(valueOf(after, "ramblet_ping_prober_targets", ""), 2);
    // What was in flight when probing restarted is told apart from what was lost.
    const double keptSent = valueOf(after, "ramblet_ping_probes_sent_total", keptLabels);
    EXPECT_LE(valueOf(after, "ramblet_ping_probes_unanswered_when_stopped_total", keptLabels), 4);
    EXPECT_EQ(valueOf(after, "ramblet_ping_probes_lost_total", keptLabels), 0) << afterText;
    EXPECT_GE(valueOf(after, "ramblet_ping_replies_total", keptLabels), keptSent - 8) << afterText;

    ASSERT_EQ(std::remove(file.c_str()), 0);
    exporter.process->signal(SIGHUP);
    const auto refused = exporter.process->waitForLine("cannot read the targets again", 5s);
    ASSERT_TRUE(refused) << "no line on stderr for a file that is gone";
    EXPECT_NE(refused->find(file), std::string::npos) << *refused;
    EXPECT_NE(refused->find("probing the 2 targets as before"), std::string::npos) << *refused;
    std::this_thread::sleep_for(300ms);
    const auto kept2 = samples(metrics(exporter));
    EXPECT_GT(valueOf(kept2, "ramblet_ping_replies_total", addedLabels), addedReplies);
    EXPECT_GE(valueOf(kept2, "ramblet_ping_replies_total", keptLabels), valueOf(after, "ramblet_ping_replies_total", keptLabels));
    EXPECT_EQ(valueOf(kept2, "ramblet_ping_prober_reloads_total", "{outcome=\"done\"}"), 1);
    EXPECT_EQ(valueOf(kept2, "ramblet_ping_prober_reloads_total", "{outcome=\"failed\"}"), 1);
    EXPECT_TRUE(exporter.process->alive());
}

// Given --allow, the prober answers /probe as the endpoint does; without, /probe is not there.
TEST(ContinuousProber, AnswersProbeOnlyWithAllow) {
    const Service service = startService();
    const std::string port = std::to_string(service.port);
    const std::string target = "127.0.0.1:" + port;
    const std::string probe = "/probe?target=" + target + "&count=2&interval=10ms&wait=500ms";
    {
        const Exporter both = startExporter({"--allow", "127.0.0.0/8:" + port, "-i", "200ms", target});
        ASSERT_NE(both.port, 0) << "no start-up line";
        EXPECT_NE(both.startLine.find("probing only 127.0.0.0/8:" + port + "; probing 1 target until stopped"), std::string::npos)
            << both.startLine;
        const HttpReply answered = httpGet(both.port, probe);
        ASSERT_EQ(answered.status, 200) << answered.head << answered.body;
        EXPECT_EQ(sampleValue(answered.body, "probe_success"), 1) << answered.body;
        std::this_thread::sleep_for(300ms);
        const auto found = samples(metrics(both));
        EXPECT_GE(valueOf(found, "ramblet_ping_probes_sent_total", labelsOf(target, "127.0.0.1", service.port)), 1);
    }
    const Exporter alone = startExporter({"-i", "200ms", target});
    ASSERT_NE(alone.port, 0) << "no start-up line";
    const HttpReply refused = httpGet(alone.port, probe);
    EXPECT_EQ(refused.status, 404) << refused.head << refused.body;
    EXPECT_NE(refused.body.find("/probe needs --allow"), std::string::npos) << refused.body;
}

// SIGTERM and SIGINT end it, its probes' thread with it, with status 0.
TEST(ContinuousProber, StopsOnSigtermAndSigint) {
    const Service service = startService();
    for (const int signo : {SIGTERM, SIGINT}) {
        Exporter exporter = startExporter({"-i", "50ms", "127.0.0.1:" + std::to_string(service.port)});
        ASSERT_NE(exporter.port, 0) << "no start-up line";
        std::this_thread::sleep_for(200ms);
        exporter.process->signal(signo);
        const auto status = exporter.process->waitExit(5s);
        ASSERT_TRUE(status) << "still running after signal " << signo;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "signal " << signo << ": status " << *status;
        EXPECT_TRUE(exporter.process->waitForLine("stopped", 1s));
    }
}

// A service manager's reload sends SIGHUP: an endpoint without targets has nothing to read
// again, and goes on answering.
TEST(ContinuousProber, AnEndpointWithoutTargetsOutlivesSighup) {
    Exporter exporter = startExporter({"--allow", "127.0.0.0/8"});
    ASSERT_NE(exporter.port, 0) << "no start-up line";
    exporter.process->signal(SIGHUP);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(exporter.process->alive());
    EXPECT_EQ(httpGet(exporter.port, "/metrics").status, 200);
}

// A list that cannot be read at the start is an error of the command line's kind; a name that
// does not resolve is said and left out.
TEST(ContinuousProber, StartsOnlyWithAListItCanRead) {
    const Result missing = runToExit({pingPath(), "--serve", "127.0.0.1:0", "--file", "/nonexistent/targets"}, {}, 10s);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot read /nonexistent/targets"), std::string::npos) << missing.err;

    const Service service = startService();
    Exporter exporter = startExporter({"-i", "100ms", "no-such-host.invalid", "127.0.0.1:" + std::to_string(service.port)});
    ASSERT_NE(exporter.port, 0) << "no start-up line";
    EXPECT_NE(exporter.startLine.find("probing 1 target until stopped"), std::string::npos) << exporter.startLine;
    bool said = false;
    for (const std::string& line : exporter.process->lines()) said = said || line.find("cannot resolve no-such-host.invalid") != std::string::npos;
    EXPECT_TRUE(said);
}

}  // namespace
}  // namespace ramblet::test
