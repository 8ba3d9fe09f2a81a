// SPDX-License-Identifier: MIT
// A real Prometheus server scrapes the probe endpoint with the README's scrape job (the target
// ramblet on loopback, a scrape a second) and its query API shows what a dashboard would.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "exporterrun.hpp"
#include "harness.hpp"

namespace ramblet::test {
namespace {

// The job the README gives, with the echo on loopback and the exporter's address; the scrape
// every second (its timeout then a second too), so the probe is made short enough to fit it.
std::string scrapeConfig(std::uint16_t echoPort, std::uint16_t exporterPort) {
    return "scrape_configs:\n"
           "  - job_name: ramblet-udp\n"
           "    metrics_path: /probe\n"
           "    scrape_interval: 1s\n"
           "    params:\n"
           "      count: [\"3\"]\n"
           "      interval: [\"50ms\"]\n"
           "      wait: [\"200ms\"]\n"
           "    static_configs:\n"
           "      - targets: [\"127.0.0.1:" + std::to_string(echoPort) + "\"]\n"
           "    relabel_configs:\n"
           "      - source_labels: [__address__]\n"
           "        target_label: __param_target\n"
           "      - source_labels: [__param_target]\n"
           "        target_label: instance\n"
           "      - target_label: __address__\n"
           "        replacement: 127.0.0.1:" + std::to_string(exporterPort) + "\n";
}

// The value of the query's one sample, as Prometheus writes it; nothing until there is one.
std::optional<std::string> queryValue(std::uint16_t port, const std::string& query) {
    const HttpReply reply = httpExchange(port, "GET /api/v1/query?query=" + query + " HTTP/1.0\r\n\r\n", 10s);
    if (reply.status != 200) return std::nullopt;
    const auto json = nlohmann::json::parse(reply.body, nullptr, false);
    if (json.is_discarded() || json.value("status", "") != "success") return std::nullopt;
    const auto& result = json["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return result[0]["value"][1].get<std::string>();
}

// Asks until the query gives `wanted`, for at most `limit`; the last value seen.
std::optional<std::string> waitForValue(std::uint16_t port, const std::string& query, const std::string& wanted,
                                        std::chrono::seconds limit) {
    std::optional<std::string> seen;
    const auto ends = Clock::now() + limit;
    for (int tries = 0; tries < 1000 && Clock::now() < ends; ++tries) {
        seen = queryValue(port, query);
        if (seen == wanted) break;
        std::this_thread::sleep_for(250ms);
    }
    return seen;
}

TEST(ProbeEndpointUnderPrometheus, ScrapedByARealServer) {
    const auto prometheus = prometheusPath();
    if (!prometheus) GTEST_SKIP() << "prometheus is not installed (Debian's prometheus package: scripts/install-deps)";
    auto service = std::make_unique<Service>(startService());
    const Exporter exporter = startExporter({"--allow", "127.0.0.1:" + std::to_string(service->port)});
    ASSERT_NE(exporter.port, 0);
    TempDir dir("exporter-prometheus");
    const std::string config = dir.path() + "/prometheus.yml";
    std::ofstream(config) << scrapeConfig(service->port, exporter.port);

    std::unique_ptr<Process> server;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 3 && !server; ++attempt) {
        port = freeTcpPort();
        server = std::make_unique<Process>(std::vector<std::string>{
            *prometheus, "--config.file=" + config, "--storage.tsdb.path=" + dir.path() + "/data",
            "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"});
        bool ready = false;
        for (int tries = 0; tries < 120 && !ready && server->alive(); ++tries) {
            ready = httpExchange(port, "GET /-/ready HTTP/1.0\r\n\r\n", 5s).status == 200;
            if (!ready) std::this_thread::sleep_for(250ms);
        }
        if (!ready) server.reset();
    }
    ASSERT_TRUE(server) << "prometheus did not become ready";

    EXPECT_EQ(waitForValue(port, "probe_success", "1", 60s), "1") << "while ramblet answers";
    // Each scrape is a probe of its own, its figures gauges: 3 probes, 3 replies, every scrape.
    EXPECT_EQ(waitForValue(port, "probe_packets_received", "3", 30s), "3");
    EXPECT_EQ(queryValue(port, "probe_packets_sent"), "3");
    // One series, the scraped target's, named by the instance label Prometheus adds (the query
    // %-encoded: probe_packets_received{instance="127.0.0.1:PORT"}).
    EXPECT_EQ(queryValue(port, "probe_packets_received%7Binstance=%22127.0.0.1:" + std::to_string(service->port) + "%22%7D"),
              "3");

    service.reset();  // ramblet ends, by its PID
    EXPECT_EQ(waitForValue(port, "probe_success", "0", 60s), "0") << "once ramblet is gone";
    EXPECT_EQ(waitForValue(port, "probe_packets_received", "0", 30s), "0");
    EXPECT_EQ(queryValue(port, "probe_packet_loss_ratio"), "1");

    server->signal(SIGTERM);
    EXPECT_TRUE(server->waitExit(20s).has_value());
}

}  // namespace
}  // namespace ramblet::test
