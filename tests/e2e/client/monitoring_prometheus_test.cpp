// SPDX-License-Identifier: MIT
// A real Prometheus server scrapes both ways of monitoring with ramblet-ping, with the scrape
// configuration and the alert rules the tree ships (deploy/prometheus): the probe endpoint's
// /probe through the usual relabelling with a module, and the continuous prober's /metrics. One
// echo answers everything; another loses a fifth of what reaches it (an iptables rule in this
// test's own network namespace). Through the query API, what a dashboard and an alert would read
// must be the loss that was made, and the round trip a plain run measures.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "exporterrun.hpp"
#include "harness.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const std::string shipped = std::string(RAMBLET_SOURCE_DIR) + "/deploy/prometheus/";

// Samples of an instant query: each one's labels as JSON and its value.
struct Sample {
    nlohmann::json labels;
    double value = NAN;
};

std::optional<std::vector<Sample>> query(std::uint16_t port, const std::string& promql) {
    std::string encoded;
    for (const unsigned char c : promql) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
            encoded += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    const HttpReply reply = httpExchange(port, "GET /api/v1/query?query=" + encoded + " HTTP/1.0\r\n\r\n", 10s);
    if (reply.status != 200) return std::nullopt;
    const auto json = nlohmann::json::parse(reply.body, nullptr, false);
    if (json.is_discarded() || json.value("status", "") != "success") return std::nullopt;
    std::vector<Sample> samples;
    for (const auto& result : json["data"]["result"])
        samples.push_back({result["metric"], std::stod(result["value"][1].get<std::string>())});
    return samples;
}

std::optional<double> oneValue(std::uint16_t port, const std::string& promql) {
    const auto samples = query(port, promql);
    if (!samples || samples->size() != 1) return std::nullopt;
    return samples->front().value;
}

// Asks until the query has one sample that `good` takes, for at most `limit`; the last value.
template <typename Good>
std::optional<double> waitFor(std::uint16_t port, const std::string& promql, Good good, std::chrono::seconds limit) {
    std::optional<double> seen;
    const auto ends = Clock::now() + limit;
    for (int tries = 0; tries < 1000 && Clock::now() < ends; ++tries) {
        seen = oneValue(port, promql);
        if (seen && good(*seen)) break;
        std::this_thread::sleep_for(500ms);
    }
    return seen;
}

// Which of the round-trip histogram's buckets (its bounds in seconds, ascending) holds `seconds`.
std::size_t bucketOf(double seconds, const std::vector<double>& bounds) {
    std::size_t bucket = 0;
    while (bucket < bounds.size() && seconds > bounds[bucket]) ++bucket;
    return bucket;
}

// An echo that answers each datagram 3.5 ms after it came: its round trips sit in the middle of
// one histogram bucket (2.5 to 5 ms), however busy the machine, where loopback's own tens of
// microseconds straddle the first bound. Bounded: it ends when asked, or after five minutes.
class DelayedEcho {
public:
    DelayedEcho() : socket_(loopback4(0)), thread_([this] { serve(); }) {}
    DelayedEcho(const DelayedEcho&) = delete;
    DelayedEcho& operator=(const DelayedEcho&) = delete;
    ~DelayedEcho() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return portOf(socket_.local()); }

private:
    struct Held {
        Clock::time_point due;
        std::string payload;
        Endpoint from;
    };
    void serve() {
        std::deque<Held> held;
        const auto ends = Clock::now() + 5min;
        for (int turns = 0; turns < 10'000'000 && !stop_ && Clock::now() < ends; ++turns) {
            const auto now = Clock::now();
            while (!held.empty() && held.front().due <= now) {
                const Held& reply = held.front();
                ::sendto(socket_.fd(), reply.payload.data(), reply.payload.size(), 0, reply.from.raw(), reply.from.length);
                held.pop_front();
            }
            const std::int64_t wait = held.empty() ? 20'000'000 : std::max<std::int64_t>((held.front().due - now) / 1ns, 0);
            const timespec timeout{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
            pollfd watched{socket_.fd(), POLLIN, 0};
            if (::ppoll(&watched, 1, &timeout, nullptr) <= 0) continue;
            char buffer[2048];
            Endpoint from;
            from.length = sizeof from.storage;
            const ssize_t got = ::recvfrom(socket_.fd(), buffer, sizeof buffer, MSG_DONTWAIT, from.raw(), &from.length);
            if (got > 0 && held.size() < 10'000)
                held.push_back({Clock::now() + 3500us, std::string(buffer, static_cast<std::size_t>(got)), from});
        }
    }
    UdpClient socket_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

struct Prometheus {
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
};

Prometheus startPrometheus(const std::string& binary, const std::string& dir) {
    Prometheus server;
    for (int attempt = 0; attempt < 3 && !server.process; ++attempt) {
        server.port = freeTcpPort();
        server.process = std::make_unique<Process>(std::vector<std::string>{
            binary, "--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
            "--web.listen-address=127.0.0.1:" + std::to_string(server.port), "--log.level=warn"});
        bool ready = false;
        for (int tries = 0; tries < 120 && !ready && server.process->alive(); ++tries) {
            ready = httpExchange(server.port, "GET /-/ready HTTP/1.0\r\n\r\n", 5s).status == 200;
            if (!ready) std::this_thread::sleep_for(250ms);
        }
        if (!ready) server.process.reset();
    }
    return server;
}

TEST(MonitoringUnderPrometheus, LossAndRoundTripReadTrueThroughBothJobs) {
    const auto prometheus = prometheusPath();
    if (!prometheus) GTEST_SKIP() << "prometheus is not installed (Debian's prometheus package: scripts/install-deps)";
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no privilege to create a network namespace";
    auto steady = std::make_unique<Service>(startService());
    auto lossy = std::make_unique<Service>(startService());
    ASSERT_NE(steady->port, 0);
    ASSERT_NE(lossy->port, 0);
    const std::string lossyPort = std::to_string(lossy->port), steadyPort = std::to_string(steady->port);
    ASSERT_EQ(std::system(("iptables -A INPUT -p udp --dport " + lossyPort +
                           " -m statistic --mode random --probability 0.2 -j DROP")
                              .c_str()),
              0)
        << "iptables with the statistic match is needed (scripts/install-deps)";
    const std::string steadyTarget = "127.0.0.1:" + steadyPort, lossyTarget = "127.0.0.1:" + lossyPort;
    const DelayedEcho delayed;
    const std::string delayedTarget = "127.0.0.1:" + std::to_string(delayed.port());

    TempDir dir("monitoring-prometheus");
    const Exporter endpoint = startExporter({"--allow", "127.0.0.0/8:" + steadyPort + "," + lossyPort, "--config",
                                             std::string(RAMBLET_SOURCE_DIR) + "/packaging/ramblet-ping-exporter.yml"});
    ASSERT_NE(endpoint.port, 0) << endpoint.startLine;
    // 50 probes a second to each: a minute's window holds thousands, so the loss reads to a point.
    const Exporter prober = startExporter({"-i", "0.02", steadyTarget, lossyTarget, delayedTarget});
    ASSERT_NE(prober.port, 0) << prober.startLine;

    // The shipped configuration, pointed at this test's processes and scraped every second: the
    // module's probe is made short enough for the second's timeout.
    std::string config = fileText(shipped + "prometheus.yml");
    config = replaced(config, "scrape_interval: 15s", "scrape_interval: 1s");
    config = replaced(config, "\"192.0.2.7:9596\", \"192.0.2.8:9596\"", "\"" + steadyTarget + "\", \"" + lossyTarget + "\"");
    config = replaced(config, "module: [udp_echo]", "module: [udp_echo]\n      interval: [\"10ms\"]\n      wait: [\"200ms\"]");
    config = replaced(config, "127.0.0.1:9597", "127.0.0.1:" + std::to_string(endpoint.port));
    config = replaced(config, "127.0.0.1:9598", "127.0.0.1:" + std::to_string(prober.port));
    std::ofstream(dir.path() + "/prometheus.yml") << config;
    std::ofstream(dir.path() + "/ramblet-rules.yml") << fileText(shipped + "ramblet-rules.yml");
    const Prometheus server = startPrometheus(*prometheus, dir.path());
    ASSERT_TRUE(server.process) << "prometheus did not become ready";
    const std::uint16_t port = server.port;

    // A minute of scrapes, and a few more for the window to fill.
    const auto up = [](double value) { return value == 1; };
    EXPECT_EQ(waitFor(port, "up{job=\"ramblet-udp\",instance=\"" + steadyTarget + "\"}", up, 60s), 1.0);
    EXPECT_EQ(waitFor(port, "up{job=\"ramblet-prober\"}", up, 60s), 1.0);
    std::this_thread::sleep_for(65s);

    // A plain run's median round trip to the delayed echo, taken now, under the same load.
    const Result plain = ping({"-q", "-c", "100", "-i", "0.01", "--json", delayedTarget});
    const auto json = nlohmann::json::parse(plain.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << plain.out << plain.err;

    struct Loss {
        const char* what;
        std::string promql;
    };
    const auto within = [](const std::string& target) { return "{job=\"ramblet-udp\",instance=\"" + target + "\"}"; };
    const auto ofTarget = [](const std::string& target) { return "{job=\"ramblet-prober\",target=\"" + target + "\"}"; };
    const auto averageLoss = [&](const std::string& target) {
        return "avg_over_time(probe_packet_loss_ratio" + within(target) + "[1m])";
    };
    const auto counterLoss = [&](const std::string& target) {
        return "sum(rate(ramblet_ping_probes_lost_total" + ofTarget(target) + "[1m])) / sum(rate(ramblet_ping_probes_sent_total" +
               ofTarget(target) + "[1m]))";
    };
    for (const auto& [target, share] : {std::pair{lossyTarget, 0.2}, std::pair{steadyTarget, 0.0}}) {
        for (const Loss& loss : {Loss{"probe endpoint", averageLoss(target)}, Loss{"continuous prober", counterLoss(target)}}) {
            const auto value = oneValue(port, loss.promql);
            ASSERT_TRUE(value.has_value()) << loss.what << ": " << loss.promql;
            EXPECT_NEAR(*value, share, 0.05) << loss.what << " for " << target << ": " << loss.promql;
            std::printf("%s, %s dropping %.0f %%: %s = %.4f\n", loss.what, target.c_str(), share * 100, loss.promql.c_str(), *value);
        }
    }

    // The module's max_loss makes the lossy echo's probe a failure, and only its.
    EXPECT_EQ(oneValue(port, "probe_success" + within(lossyTarget)), 0.0);
    EXPECT_EQ(oneValue(port, "min_over_time(probe_success" + within(steadyTarget) + "[1m])"), 1.0);

    // The continuous prober's histogram puts the median where a plain run finds it.
    const auto bucketSamples = query(port, "ramblet_ping_round_trip_seconds_bucket" + ofTarget(delayedTarget));
    ASSERT_TRUE(bucketSamples && !bucketSamples->empty());
    std::vector<double> bounds;
    for (const Sample& sample : *bucketSamples)
        if (const std::string le = sample.labels.value("le", ""); le != "+Inf") bounds.push_back(std::stod(le));
    std::sort(bounds.begin(), bounds.end());
    const auto median = oneValue(port, "histogram_quantile(0.5, sum by (le) (rate(ramblet_ping_round_trip_seconds_bucket" +
                                           ofTarget(delayedTarget) + "[1m])))");
    ASSERT_TRUE(median.has_value());
    const double plainMedian = json["rtt_ms"]["p50"].get<double>() / 1000;
    std::printf("median round trip: histogram_quantile %.6f s, a plain run %.6f s\n", *median, plainMedian);
    EXPECT_EQ(bucketOf(*median, bounds), bucketOf(plainMedian, bounds))
        << "histogram_quantile " << *median << " s, a plain run's median " << plainMedian << " s";

    // The shipped alerts, over this test's minute: the loss alerts see the lossy echo alone.
    for (const char* alert : {"RambletUdpLoss", "RambletUdpLossContinuous"}) {
        const std::string rules = fileText(shipped + "ramblet-rules.yml");
        const std::regex expr(std::string("alert: ") + alert + R"(\n\s*expr: \|?\s*([\s\S]*?)\n\s*for:)");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(rules, match, expr)) << alert;
        const std::string promql = replaced(match[1].str(), "[5m]", "[1m]");
        const auto firing = query(port, promql);
        ASSERT_TRUE(firing.has_value()) << alert << ": " << promql;
        ASSERT_EQ(firing->size(), 1u) << alert << ": " << promql;
        const nlohmann::json& labels = firing->front().labels;
        EXPECT_EQ(labels.value("instance", labels.value("target", "")), lossyTarget) << alert;
    }

    server.process->signal(SIGTERM);
    EXPECT_TRUE(server.process->waitExit(20s).has_value());
}

}  // namespace
}  // namespace ramblet::test
