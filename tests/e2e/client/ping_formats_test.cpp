// SPDX-License-Identifier: MIT
// ramblet-ping's output for machines: the Prometheus text format at the end of a run, and a JSON
// line per event as it happens, read back as a scraper or a script reads them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

using Json = nlohmann::json;

// An echo on 127.0.0.1, served by a thread of the test, that treats datagrams in turns of three:
// the first of each turn answered once, the second twice, the third dropped; the very first
// datagram is also followed by one that is no reply at all.
class UnevenEcho {
public:
    UnevenEcho() {
        thread_ = std::thread([this] {
            // Bounded twice over: by the test's end and by a count no run here comes near.
            for (std::uint64_t arrived = 0; !stop_ && arrived < 100'000;) {
                const auto got = socket_.receive(5ms);
                if (!got) continue;
                const std::uint64_t turn = arrived++ % 3;
                if (turn == 2) continue;
                socket_.sendTo(got->from, got->payload);
                if (turn == 1) socket_.sendTo(got->from, got->payload);
                if (arrived == 1) socket_.sendTo(got->from, "not a reply");
            }
        });
    }
    ~UnevenEcho() {
        stop_ = true;
        thread_.join();
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(portOf(socket_.local())); }

private:
    UdpClient socket_{loopback4(0)};
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Where a run goes: a ramblet that answers all, the uneven echo, or a port nobody listens on (the
// kernel's port-unreachable errors, every probe lost).
enum class Peer { ramblet, uneven, nobody };

struct PeerCase {
    std::string name;
    Peer peer;
    int status;  // the run's exit status
};

const PeerCase peerCases[] = {
    {"ramblet", Peer::ramblet, 0},
    {"uneven echo", Peer::uneven, 0},
    {"nobody", Peer::nobody, 1},
};

// A peer of the kind asked for, alive while this is.
struct RunningPeer {
    explicit RunningPeer(Peer peer) {
        switch (peer) {
            case Peer::ramblet:
                service = startService();
                target = "127.0.0.1:" + std::to_string(service.port);
                break;
            case Peer::uneven:
                echo.emplace();
                target = echo->target();
                break;
            case Peer::nobody: target = "127.0.0.1:" + std::to_string(freePort()); break;
        }
    }
    Service service;
    std::optional<UnevenEcho> echo;
    std::string target;
};

// The run every case makes: a dozen probes, quickly, with a wait that no loopback reply outlasts.
std::vector<std::string> runArgs(const std::string& format, const std::string& target) {
    return {"--format=" + format, "-c", "12", "-i", "5ms", "-W", "1s", target};
}

// The value of the one sample of `name` in a metrics text; nothing when there is not exactly one.
std::optional<double> sampleValue(const std::string& text, const std::string& name) {
    const std::regex sample("^" + name + R"(\{[^}]*\} (\S+)$)", std::regex::multiline);
    std::optional<double> value;
    int found = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), sample); it != std::sregex_iterator(); ++it, ++found)
        value = std::stod((*it)[1]);
    return found == 1 ? value : std::nullopt;
}

// The sum of the samples of `name` (of every kind, say) in a metrics text, and how many there are.
std::pair<double, int> sampleSum(const std::string& text, const std::string& name) {
    const std::regex sample("^" + name + R"(\{[^}]*\} (\S+)$)", std::regex::multiline);
    double sum = 0;
    int found = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), sample); it != std::sregex_iterator(); ++it, ++found)
        sum += std::stod((*it)[1]);
    return {sum, found};
}

std::int64_t wallClockNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(PingFormats, PrometheusGaugesEqualTheJsonFiguresOfTheSameRun) {
    // Each family against the JSON count it must equal.
    const std::pair<std::string, std::string> families[] = {
        {"probe_packets_sent", "transmitted"},
        {"probe_packets_received", "received"},
        {"probe_replies_duplicated", "duplicates"},
        {"probe_replies_reordered", "reordered"},
        {"probe_replies_corrupted", "corrupted"},
        {"probe_replies_corrupted_no_probe", "corrupted_no_probe"},
        {"probe_replies_late", "late"},
    };
    for (const PeerCase& c : peerCases) {
        SCOPED_TRACE(c.name);
        // A peer each, so that the uneven echo's turns start afresh for either run.
        const RunningPeer forMetrics(c.peer);
        const std::int64_t before = wallClockNanos();
        const Result metrics = ping(runArgs("prometheus", forMetrics.target));
        const std::int64_t after = wallClockNanos();
        const RunningPeer forJson(c.peer);
        const Result json = ping(runArgs("json", forJson.target));
        EXPECT_EQ(metrics.status, c.status) << metrics.err << metrics.out;
        EXPECT_EQ(json.status, c.status) << json.err << json.out;
        // Only the figures: no PING line, no reply lines, nothing on stderr.
        EXPECT_TRUE(metrics.out.starts_with("# HELP ")) << metrics.out;
        EXPECT_EQ(metrics.err, "");
        // Gauges, each a probe's figure: nothing that a collector would take for a counter.
        EXPECT_EQ(metrics.out.find(" counter\n"), std::string::npos) << metrics.out;
        EXPECT_EQ(metrics.out.find("_total"), std::string::npos) << metrics.out;
        const std::string port = forMetrics.target.substr(forMetrics.target.find(':') + 1);
        EXPECT_NE(metrics.out.find("probe_packets_sent{target=\"" + forMetrics.target +
                                   "\",address=\"127.0.0.1\",port=\"" + port + "\"} 12\n"),
                  std::string::npos)
            << metrics.out;
        for (const auto& [family, count] : families) {
            const std::optional<double> value = sampleValue(metrics.out, family);
            ASSERT_TRUE(value.has_value()) << family << "\n" << metrics.out;
            EXPECT_EQ(*value, static_cast<double>(jsonCount(json.out, count))) << family << " against " << count;
        }
        const std::optional<double> loss = sampleValue(metrics.out, "probe_packet_loss_ratio");
        ASSERT_TRUE(loss.has_value()) << metrics.out;
        EXPECT_DOUBLE_EQ(*loss * 100, std::stod(jsonText(json.out, "loss_percent"))) << metrics.out;
        // Errors by kind, every kind once, add up to the JSON's errors.
        const auto [errors, kinds] = sampleSum(metrics.out, "probe_errors");
        EXPECT_EQ(kinds, 6) << metrics.out;
        EXPECT_EQ(errors, static_cast<double>(jsonCount(json.out, "errors"))) << metrics.out;
        const std::optional<double> success = sampleValue(metrics.out, "probe_success");
        EXPECT_EQ(success, c.status == 0 ? 1.0 : 0.0);
        // The round trip in seconds, NaN where nothing answered.
        const std::optional<double> mean = sampleValue(metrics.out, "probe_round_trip_avg_seconds");
        ASSERT_TRUE(mean.has_value()) << metrics.out;
        EXPECT_EQ(std::isnan(*mean), c.peer == Peer::nobody) << metrics.out;
        const std::optional<double> end = sampleValue(metrics.out, "probe_end_timestamp_seconds");
        ASSERT_TRUE(end.has_value()) << metrics.out;
        EXPECT_GE(*end, static_cast<double>(before) / 1e9 - 1e-3);
        EXPECT_LE(*end, static_cast<double>(after) / 1e9 + 1e-3);
        if (c.peer == Peer::uneven) {
            // What the echo does shows in the figures: a third lost, a third answered twice.
            EXPECT_DOUBLE_EQ(*loss, 4.0 / 12) << metrics.out;
            EXPECT_EQ(sampleValue(metrics.out, "probe_replies_duplicated"), 4.0) << metrics.out;
        }
        if (c.peer == Peer::nobody) {
            // Nobody listening: ICMP port unreachable, every one of them.
            EXPECT_NE(metrics.out.find(",kind=\"refused\"} 12\n"), std::string::npos) << metrics.out;
        }
    }
}

TEST(PingFormats, EveryPrometheusOutputPassesPromtool) {
    const TempDir dir("ramblet-ping-metrics");
    if (!promtoolCheck("", dir.path())) GTEST_SKIP() << "promtool is not installed (Debian's prometheus package brings it)";
    for (const PeerCase& c : peerCases) {
        const RunningPeer peer(c.peer);
        const Result metrics = ping(runArgs("prometheus", peer.target));
        ASSERT_EQ(metrics.status, c.status) << c.name << ": " << metrics.err;
        const Result check = *promtoolCheck(metrics.out, dir.path());
        EXPECT_EQ(check.status, 0) << c.name << ":\n" << check.out << check.err << "\n" << metrics.out;
        EXPECT_EQ(check.out + check.err, "") << c.name;
    }
}

// The lines of a json-lines run, each parsed; a line that is no JSON object fails the test.
std::vector<Json> parsedLines(const std::string& out) {
    std::vector<Json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const Json event = Json::parse(line, nullptr, false);
        EXPECT_TRUE(event.is_object()) << "not a JSON object: " << line;
        if (event.is_object()) events.push_back(event);
    }
    EXPECT_TRUE(out.empty() || out.ends_with('\n')) << out;
    return events;
}

// What the events of a run add up to, checked for order on the way: every event stamped with the
// target and a wall-clock time inside [from, to], times never going back within a kind, each
// event about a probe after that probe's "sent", one "sent" per probe in order, and the summary
// last and once.
struct EventTotals {
    std::uint64_t sent = 0;
    std::map<std::string, std::uint64_t> repliesByVerdict;
    std::uint64_t errors = 0;
    std::set<std::uint64_t> unanswered;
    std::set<std::uint64_t> answered;  // probes with an answer or corrupted answer
    Json summary;
};

EventTotals checkedTotals(const std::vector<Json>& events, const std::string& target, std::int64_t from, std::int64_t to) {
    EventTotals totals;
    std::map<std::string, std::int64_t> lastTimeOfKind;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Json& event = events[i];
        SCOPED_TRACE(event.dump());
        const std::string kind = event.value("event", "");
        EXPECT_EQ(event.value("target", ""), target);
        if (!event.contains("time_ns") || !event["time_ns"].is_number_integer()) {
            ADD_FAILURE() << "no whole time_ns";
            continue;
        }
        const auto time = event["time_ns"].get<std::int64_t>();
        EXPECT_GE(time, from);
        EXPECT_LE(time, to);
        EXPECT_GE(time, lastTimeOfKind[kind]) << "time went back within " << kind;
        lastTimeOfKind[kind] = time;
        const auto sequence = [&]() -> std::optional<std::uint64_t> {
            if (!event.contains("seq") || event["seq"].is_null()) return std::nullopt;
            const auto seq = event["seq"].get<std::uint64_t>();
            EXPECT_LT(seq, totals.sent) << "before its probe was sent";
            return seq;
        };
        if (kind == "sent") {
            EXPECT_EQ(event["seq"], totals.sent) << "probes numbered in order";
            ++totals.sent;
        } else if (kind == "reply") {
            const std::string verdict = event.value("verdict", "");
            ++totals.repliesByVerdict[verdict];
            const auto seq = sequence();
            if (verdict == "answer" || verdict == "corrupted") {
                EXPECT_TRUE(event["rtt_ms"].is_number_float());
                const bool first = seq && totals.answered.insert(*seq).second;
                EXPECT_TRUE(first) << "answered twice";
            }
        } else if (kind == "error") {
            ++totals.errors;
            sequence();
        } else if (kind == "unanswered") {
            const auto seq = sequence();
            const bool first = seq && totals.unanswered.insert(*seq).second;
            EXPECT_TRUE(first) << "unanswered twice, or no probe named";
        } else if (kind == "summary") {
            EXPECT_EQ(i + 1, events.size()) << "the summary is the last line";
            totals.summary = event;
        } else {
            ADD_FAILURE() << "unknown event";
        }
    }
    return totals;
}

TEST(PingFormats, JsonLinesTellEachEventOnceInOrderAndAddUpToTheSummary) {
    for (const PeerCase& c : peerCases) {
        SCOPED_TRACE(c.name);
        const RunningPeer peer(c.peer);
        const std::int64_t from = wallClockNanos();
        const Result run = ping(runArgs("json-lines", peer.target));
        const std::int64_t to = wallClockNanos();
        EXPECT_EQ(run.status, c.status) << run.err << run.out;
        EXPECT_EQ(run.err, "");
        const EventTotals totals = checkedTotals(parsedLines(run.out), peer.target, from, to);
        const Json& summary = totals.summary;
        ASSERT_TRUE(summary.is_object()) << "no summary\n" << run.out;
        const auto count = [&](const char* key) { return summary.value(key, std::uint64_t{999}); };
        const auto verdicts = [&](const char* verdict) {
            const auto it = totals.repliesByVerdict.find(verdict);
            return it == totals.repliesByVerdict.end() ? 0 : it->second;
        };
        EXPECT_EQ(totals.sent, 12u);
        EXPECT_EQ(count("transmitted"), totals.sent);
        EXPECT_EQ(count("received"), verdicts("answer") + verdicts("corrupted"));
        EXPECT_EQ(count("corrupted"), verdicts("corrupted"));
        EXPECT_EQ(count("duplicates"), verdicts("duplicate"));
        EXPECT_EQ(count("late"), verdicts("late"));
        EXPECT_EQ(count("strays"), verdicts("stray"));
        EXPECT_EQ(count("corrupted_no_probe"), verdicts("corrupted to no probe"));
        EXPECT_EQ(count("errors"), totals.errors);
        // One "unanswered" per lost probe, and those are exactly the probes with no answer.
        EXPECT_EQ(count("lost"), totals.unanswered.size());
        EXPECT_EQ(count("unanswered_when_stopped"), 0u);
        for (std::uint64_t seq = 0; seq < totals.sent; ++seq)
            EXPECT_NE(totals.answered.contains(seq), totals.unanswered.contains(seq)) << "seq=" << seq;
        // The summary's other fields are the JSON summary's.
        for (const char* key : {"version", "address", "port", "start", "settings", "rtt_ms", "rate", "reply_marks"})
            EXPECT_TRUE(summary.contains(key)) << key;
        switch (c.peer) {
            case Peer::ramblet: EXPECT_EQ(verdicts("answer"), 12u); break;
            case Peer::uneven:
                EXPECT_EQ(totals.unanswered, (std::set<std::uint64_t>{2, 5, 8, 11}));
                EXPECT_EQ(verdicts("duplicate"), 4u);
                EXPECT_EQ(verdicts("stray"), 1u);
                break;
            case Peer::nobody: EXPECT_EQ(totals.errors, 12u); break;
        }
    }
}

TEST(PingFormats, JsonLinesArriveWhileTheRunGoesOnAndAnInterruptStillEndsWithTheSummary) {
    Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    const std::int64_t from = wallClockNanos();
    Process pinger({pingPath(), "--format=json-lines", "-c", "1000", "-i", "20ms", target});
    std::string out;
    for (const auto until = Clock::now() + 10s; Clock::now() < until && occurrences(out, "\"event\":\"reply\"") < 2;) {
        std::this_thread::sleep_for(10ms);
        out += pinger.stdoutText();
    }
    ASSERT_GE(occurrences(out, "\"event\":\"reply\""), 2u) << out;
    EXPECT_TRUE(pinger.alive()) << "the lines came only at the end";
    pinger.signal(SIGINT);
    const auto status = pinger.waitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    out += pinger.stdoutText();
    const EventTotals totals = checkedTotals(parsedLines(out), target, from, wallClockNanos());
    ASSERT_TRUE(totals.summary.is_object()) << out;
    EXPECT_LT(totals.sent, 1000u);
    EXPECT_EQ(totals.summary.value("transmitted", 0u), totals.sent);
    EXPECT_EQ(totals.summary.value("received", 0u), totals.repliesByVerdict.at("answer"));
}

TEST(PingFormats, OutputThatCannotBeWrittenIsAnError) {
    Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    for (const char* format : {"text", "json", "prometheus", "json-lines"}) {
        const Result r = runToExit({"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", pingPath(), "--format", format, "-c",
                                    "2", "-i", "10ms", target},
                                   {}, 20s);
        EXPECT_EQ(r.status, 2) << format << ": " << r.err;
        EXPECT_EQ(r.err, "ramblet-ping: cannot write to standard output: no space left on device\n") << format;
    }
}

TEST(PingFormats, FormatsThatCannotBeCombinedAreUsageErrors) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--format=yaml", "127.0.0.1"}, "ramblet-ping: --format: \"yaml\" is not a format (text, json, prometheus or json-lines)\n"},
        {{"-json", "--format=prometheus", "127.0.0.1"}, "ramblet-ping: --json and --format=prometheus exclude each other\n"},
        {{"-mtu", "--format=json-lines", "127.0.0.1"},
         "ramblet-ping: --mtu and --format=json-lines exclude each other: the search's finding is written as text or json\n"},
    };
    for (const auto& [args, message] : cases) {
        const Result r = ping(args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace ramblet::test
