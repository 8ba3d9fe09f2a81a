// SPDX-License-Identifier: MIT
// ramblet-ping --serve against clients that mean it harm: probes asked for and left running,
// names whose lookup never ends, requests for more bytes than the endpoint may send or for ports
// it may not reach, every slot and connection taken, and a flood of bad requests for its log.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exporterrun.hpp"
#include "harness.hpp"

namespace ramblet::test {
namespace {

std::string probePath(const std::string& target, const std::string& rest = "") { return "/probe?target=" + target + rest; }

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void expectPromtoolPasses(const std::string& metrics) {
    TempDir dir("exporter-hostile");
    const auto checked = promtoolCheck(metrics, dir.path());
    if (!checked) return;  // promtool is not installed: the text is checked by the tests that read it
    EXPECT_EQ(checked->status, 0) << checked->out << checked->err << "\n" << metrics;
}

// Probes asked for with a scrape timeout of hours, their clients gone after a moment: each probe
// ends, and gives back its slot, as soon as its client leaves, not when its count is done.
TEST(ProbeEndpointUnderAttack, AProbeEndsWhenItsClientLeaves) {
    const Service service = startService();
    const Exporter exporter = startExporter({"--allow", "127.0.0.1:" + std::to_string(service.port)});
    ASSERT_NE(exporter.port, 0);
    // 51 s each if left alone: the header is taken as 60 s at most, which this fits.
    const std::string request = getRequest(probePath("127.0.0.1:" + std::to_string(service.port), "&count=50&interval=1s"),
                                           "X-Prometheus-Scrape-Timeout-Seconds: 20000\r\n");
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(sendRequest(exporter.port, request));
        ASSERT_TRUE(clients.back()) << i;
    }
    ASSERT_TRUE(waitForSample(exporter.port, "ramblet_ping_exporter_probes_in_flight", 64, 20s)) << "every slot taken";
    const HttpReply busy = httpGet(exporter.port, probePath("127.0.0.1:" + std::to_string(service.port), "&count=1"));
    EXPECT_EQ(busy.status, 503) << busy.body;

    const auto left = Clock::now();
    clients.clear();  // every client leaves at once
    ASSERT_TRUE(waitForSample(exporter.port, "ramblet_ping_exporter_probes_in_flight", 0, 10s));
    // The loop wakes on the close itself; three seconds leave room for a loaded machine.
    EXPECT_LT(secondsSince(left), 3.0) << "the slots were held after their clients left";
    const HttpReply metrics = httpGet(exporter.port, "/metrics");
    EXPECT_EQ(sampleValue(metrics.body, "ramblet_ping_exporter_requests_total{outcome=\"client_left\"}"), 64) << metrics.body;
    EXPECT_EQ(sampleValue(metrics.body, "ramblet_ping_exporter_send_bytes_per_second"), 0) << "every share given back";
    const HttpReply next = httpGet(exporter.port, probePath("127.0.0.1:" + std::to_string(service.port), "&count=1"));
    EXPECT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(sampleValue(next.body, "probe_success"), 1) << next.body;

    // A client that sends more while its probe runs has not left: its probe runs to the end.
    UniqueFd speaking = sendRequest(exporter.port, getRequest(probePath("127.0.0.1:" + std::to_string(service.port), "&count=5&interval=100ms")));
    ASSERT_TRUE(speaking);
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(::send(speaking.get(), "more bytes\r\n", 12, MSG_NOSIGNAL), 12);
    std::string answer;
    char chunk[4096];
    for (int reads = 0; reads < 1000 && readable(speaking.get(), 10s); ++reads) {
        const ssize_t got = ::recv(speaking.get(), chunk, sizeof chunk, 0);
        if (got <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_EQ(sampleValue(answer.substr(std::min(answer.find("\r\n\r\n"), answer.size())), "probe_packets_sent"), 5)
        << answer;
}

// The test process in a network and mount namespace of its own whose resolver is a DNS server
// that takes every query and never answers; its socket is the one returned. Nothing when the
// system does not allow it (it needs root).
std::optional<UniqueFd> enterStalledResolver(const TempDir& dir) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || shell("ip link set lo up") != 0) return std::nullopt;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::nullopt;
    const std::string resolvConf = dir.path() + "/resolv.conf";
    std::ofstream(resolvConf) << "nameserver 127.0.0.1\n";
    UniqueFd dns(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const Endpoint at = loopback4(53);
    const int bigBuffer = 1 << 20;
    ::setsockopt(dns.get(), SOL_SOCKET, SO_RCVBUF, &bigBuffer, sizeof bigBuffer);
    if (!dns || ::bind(dns.get(), at.raw(), at.length) != 0) return std::nullopt;
    if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
    return dns;
}

// Queries that reached the silent server so far.
int queriesAt(int dns) {
    int queries = 0;
    char query[512];
    for (int reads = 0; reads < 10'000 && ::recv(dns, query, sizeof query, MSG_DONTWAIT) > 0; ++reads) ++queries;
    return queries;
}

// A name whose lookup stalls is a failed probe within the scrape's time, not the resolver's; and
// stalled lookups hold no probe slot, and end when their clients leave.
TEST(ProbeEndpointUnderAttack, ALookupThatStallsEndsWithinTheProbesTime) {
    TempDir dir("stalled-resolver");
    const auto dns = enterStalledResolver(dir);
    if (!dns) GTEST_SKIP() << "no private network and mount namespace (needs root)";
    const Service service = startService();
    const Exporter exporter = startExporter({"--allow", "127.0.0.1:" + std::to_string(service.port)});
    ASSERT_NE(exporter.port, 0);

    // A 1.5 s scrape: a second for the probe, the lookup included.
    const auto asked = Clock::now();
    const HttpReply stalled = httpGet(exporter.port, probePath("stalled.test:" + std::to_string(service.port), "&count=1&wait=10ms"),
                                      "X-Prometheus-Scrape-Timeout-Seconds: 1.5\r\n");
    const double took = secondsSince(asked);
    ASSERT_EQ(stalled.status, 200) << stalled.head << stalled.body;
    EXPECT_EQ(sampleValue(stalled.body, "probe_success"), 0) << stalled.body;
    EXPECT_GE(took, 0.9) << "the lookup was given its second";
    EXPECT_LT(took, 3.0) << "the lookup ran past the probe's second (the system's resolver waits 5 s a try)";
    EXPECT_GE(queriesAt(dns->get()), 1) << "the name was asked of the silent server";

    // 64 stalled lookups with half a minute each: no slot is theirs while they wait.
    const std::string request = getRequest(probePath("stalled.test:" + std::to_string(service.port), "&count=1"),
                                           "X-Prometheus-Scrape-Timeout-Seconds: 30\r\n");
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(sendRequest(exporter.port, request));
        ASSERT_TRUE(clients.back()) << i;
    }
    int queries = 0;
    for (int tries = 0; tries < 200 && queries < 64; ++tries) {
        queries += queriesAt(dns->get());
        if (queries < 64) std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(queries, 64) << "every lookup under way";
    const HttpReply metrics = httpGet(exporter.port, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(sampleValue(metrics.body, "ramblet_ping_exporter_probes_in_flight"), 0) << metrics.body;
    const HttpReply numeric = httpGet(exporter.port, probePath("127.0.0.1:" + std::to_string(service.port), "&count=2&interval=10ms"));
    EXPECT_EQ(numeric.status, 200) << numeric.body;
    EXPECT_EQ(sampleValue(numeric.body, "probe_success"), 1) << "a probe of an address runs while the lookups stall";

    const auto left = Clock::now();
    clients.clear();
    EXPECT_TRUE(waitForSample(exporter.port, "ramblet_ping_exporter_requests_total{outcome=\"client_left\"}", 64, 10s))
        << "the lookups were not given up when their clients left";
    EXPECT_LT(secondsSince(left), 3.0);
    ::umount2("/etc/resolv.conf", MNT_DETACH);
}

// A receiver on loopback that counts what reaches it, datagram by datagram, until it is stopped.
class CountingReceiver {
public:
    CountingReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int bigBuffer = 8 << 20;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bigBuffer, sizeof bigBuffer);
        Endpoint at = loopback4(0);
        if (::bind(fd_.get(), at.raw(), at.length) != 0 || ::getsockname(fd_.get(), at.raw(), &at.length) != 0)
            ADD_FAILURE() << "no receiver";
        port_ = portOf(at);
        reader_ = std::thread([this] { read(); });
    }
    ~CountingReceiver() { stop(); }
    void stop() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    std::uint16_t port() const { return port_; }
    // Each datagram's time and bytes on the wire (payload, UDP and IPv4 headers).
    std::vector<std::pair<Clock::time_point, std::size_t>> arrivals() {
        const std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    void read() {
        const auto ends = Clock::now() + 60s;
        char datagram[65536];
        for (int rounds = 0; rounds < 10'000'000 && !stop_ && Clock::now() < ends; ++rounds) {
            if (!readable(fd_.get(), 20ms)) continue;
            const ssize_t got = ::recv(fd_.get(), datagram, sizeof datagram, MSG_DONTWAIT);
            if (got < 0) continue;
            const std::lock_guard lock(mutex_);
            arrivals_.emplace_back(Clock::now(), static_cast<std::size_t>(got) + 28);
        }
    }

    UniqueFd fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::size_t>> arrivals_;
    std::thread reader_;
};

// The most bytes that arrived within any one second.
std::size_t busiestSecond(const std::vector<std::pair<Clock::time_point, std::size_t>>& arrivals) {
    std::size_t most = 0, inWindow = 0;
    std::size_t first = 0;
    for (std::size_t last = 0; last < arrivals.size(); ++last) {
        inWindow += arrivals[last].second;
        while (arrivals[last].first - arrivals[first].first >= 1s) inWindow -= arrivals[first++].second;
        most = std::max(most, inWindow);
    }
    return most;
}

// An 89-byte request that would have the endpoint send 65 MB in a second is refused; and however
// many probes are asked for at once, what reaches a receiver stays within the bytes a second
// every probe may send together (1,250,000 by default).
TEST(ProbeEndpointUnderAttack, SendsNoMoreThanItsLimits) {
    CountingReceiver receiver;
    const std::string target = "127.0.0.1:" + std::to_string(receiver.port());
    const Exporter exporter = startExporter({"--allow", target});
    ASSERT_NE(exporter.port, 0);

    const std::string hostile = probePath(target, "&count=1000&interval=1ms&size=65507");
    const HttpReply refused = httpGet(exporter.port, hostile);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.body,
              "400 Bad Request: the probe would send 65535000 bytes (1000 datagrams of 65535 bytes, IP and UDP headers "
              "counted), more than the 4000000 one probe may send\n");
    const HttpReply tooFast = httpGet(exporter.port, probePath(target, "&count=60&interval=1ms&size=65507"));
    EXPECT_EQ(tooFast.status, 400) << "within one probe's bytes, but past the second's on its own: " << tooFast.body;

    // 16 probes of 100 datagrams of 1428 bytes a second for 2 s: each holds 142,800 of the
    // 1,250,000 a second, so 8 run together and the others are turned away.
    const std::string each = probePath(target, "&count=200&interval=10ms&size=1400&wait=100ms");
    std::vector<std::future<HttpReply>> probes;
    for (int i = 0; i < 16; ++i) probes.push_back(std::async(std::launch::async, [&] { return httpGet(exporter.port, each); }));
    std::this_thread::sleep_for(500ms);
    const HttpReply during = httpGet(exporter.port, "/metrics");
    const auto taken = sampleValue(during.body, "ramblet_ping_exporter_send_bytes_per_second");
    ASSERT_TRUE(taken.has_value()) << during.body;
    EXPECT_LE(*taken, 1'250'000) << during.body;
    expectPromtoolPasses(during.body);
    int ran = 0, turnedAway = 0;
    for (auto& probe : probes) {
        const HttpReply reply = probe.get();
        if (reply.status == 200) {
            ++ran;
            EXPECT_EQ(sampleValue(reply.body, "probe_packets_sent"), 200) << reply.body;
        } else {
            ++turnedAway;
            EXPECT_EQ(reply.status, 503) << reply.body;
            EXPECT_NE(reply.body.find("bytes a second of the 1250000 allowed, and this one up to 142800; try again"),
                      std::string::npos)
                << reply.body;
        }
    }
    std::this_thread::sleep_for(200ms);
    receiver.stop();
    EXPECT_GE(ran, 1);
    EXPECT_GE(turnedAway, 1) << "16 probes of 142,800 bytes a second cannot all run within 1,250,000";
    const auto arrivals = receiver.arrivals();
    std::size_t bytes = 0;
    for (const auto& [at, size] : arrivals) {
        EXPECT_EQ(size, 1428u);
        bytes += size;
    }
    EXPECT_GT(bytes, 0u);
    EXPECT_LE(bytes, static_cast<std::size_t>(ran) * 200 * 1428) << "the hostile requests sent nothing";
    // On average within the rate; a probe that fell behind its grid may catch up a few sends in a
    // burst, so a quarter more in the busiest second.
    EXPECT_LE(busiestSecond(arrivals), 1'250'000u * 5 / 4) << arrivals.size() << " datagrams";
}

// With every probe slot taken by slow probes, and connections idling besides, /metrics is still
// answered, up to --max-probes + 8 connections; beyond, a connection is turned away.
TEST(ProbeEndpointUnderAttack, MetricsAnswerWithEverySlotTaken) {
    const Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    const Exporter exporter = startExporter({"--allow", target, "--max-probes", "2"});
    ASSERT_NE(exporter.port, 0);
    std::vector<UniqueFd> probes;
    for (int i = 0; i < 2; ++i) probes.push_back(sendRequest(exporter.port, getRequest(probePath(target, "&count=20&interval=400ms"))));
    ASSERT_TRUE(waitForSample(exporter.port, "ramblet_ping_exporter_probes_in_flight", 2, 20s));
    std::vector<UniqueFd> idle;  // half a request each, for 5 s at most
    for (int i = 0; i < 6; ++i) idle.push_back(sendRequest(exporter.port, "GET /metrics HTT"));
    std::this_thread::sleep_for(200ms);  // for the endpoint to take them

    const HttpReply metrics = httpGet(exporter.port, "/metrics");
    ASSERT_EQ(metrics.status, 200) << "2 probes and 6 idle connections of 10: " << metrics.body;
    EXPECT_EQ(sampleValue(metrics.body, "ramblet_ping_exporter_probes_in_flight"), 2) << metrics.body;
    EXPECT_EQ(sampleValue(metrics.body, "ramblet_ping_exporter_max_probes"), 2) << metrics.body;
    expectPromtoolPasses(metrics.body);
    const Result version = ping({"-V"});
    ASSERT_EQ(version.out.rfind("ramblet-ping ", 0), 0u) << version.out;
    const std::string versionText = version.out.substr(13, version.out.find('\n') - 13);
    EXPECT_EQ(sampleValue(metrics.body, "ramblet_ping_build_info{version=\"" + versionText + "\"}"), 1) << metrics.body;
    for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                               "process_open_fds", "process_max_fds", "process_start_time_seconds"})
        EXPECT_TRUE(sampleValue(metrics.body, family).has_value()) << family << "\n" << metrics.body;
    // The endpoint's descriptors: at least the listener and the ten connections.
    EXPECT_GE(sampleValue(metrics.body, "process_open_fds").value_or(0), 11) << metrics.body;

    for (int i = 0; i < 2; ++i) idle.push_back(sendRequest(exporter.port, "GET /metrics HTT"));
    std::this_thread::sleep_for(200ms);
    const HttpReply turnedAway = httpGet(exporter.port, "/metrics");
    EXPECT_EQ(turnedAway.status, 503) << turnedAway.body;
    EXPECT_EQ(turnedAway.body, "503 Service Unavailable: too many connections (10 at once); try again\n");
    idle.clear();
    EXPECT_TRUE(waitForSample(exporter.port, "ramblet_ping_exporter_probes_in_flight", 2, 5s)) << "once the idle ones are gone";
}

// Every refusal is a line on stderr, what was asked in quotes, ten a second at most; the rest are
// counted in a line of their own once their second has passed.
TEST(ProbeEndpointUnderAttack, LogsRefusalsTenASecond) {
    const Exporter exporter = startExporter({"--allow", "127.0.0.1"});
    ASSERT_NE(exporter.port, 0);
    // A newline decoded from the query stays escaped: one line whatever the request holds.
    EXPECT_EQ(httpGet(exporter.port, "/probe?target=127.0.0.1&x%0Ay=1").status, 400);
    const auto hostile = exporter.process->waitForLine("refused 400", 5s);
    ASSERT_TRUE(hostile.has_value());
    EXPECT_NE(hostile->find(", \"GET /probe?target=127.0.0.1&x%0Ay=1\": unknown parameter \"x\\ny\" (known: "),
              std::string::npos)
        << *hostile;
    std::this_thread::sleep_for(1100ms);  // that line's second over

    std::vector<UniqueFd> clients;
    for (int i = 0; i < 30; ++i) clients.push_back(sendRequest(exporter.port, getRequest("/probe?target=127.0.0.1&count=0")));
    for (UniqueFd& client : clients) {
        char answer[1024];
        for (int reads = 0; reads < 100 && readable(client.get(), 5000ms) && ::recv(client.get(), answer, sizeof answer, 0) > 0;
             ++reads) {
        }
    }
    const auto held = exporter.process->waitForLine("more refused requests in that second", 5s);
    ASSERT_TRUE(held.has_value()) << "no count of the lines held back";
    EXPECT_NE(held->find("ramblet-ping: 20 more refused requests in that second, not logged one by one"), std::string::npos)
        << *held;
    int written = 0;
    for (const std::string& line : exporter.process->lines())
        if (line.find("refused 400 to 127.0.0.1:") != std::string::npos &&
            line.find(", \"GET /probe?target=127.0.0.1&count=0\": count: 0 is below 1 (1 to 1000)") != std::string::npos)
            ++written;
    EXPECT_EQ(written, 10);
}

}  // namespace
}  // namespace ramblet::test
