// SPDX-License-Identifier: MIT
// ramblet-ping run as users run it: against ramblet, against an echo that misbehaves on a
// schedule, against a closed port, and in a namespace with a small MTU.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

// The wall clock in the JSON's form, "2026-12-14T19:41:24.123Z".
std::string utcNow() {
    // Flooring to whole milliseconds first means the seconds below and the fraction printed after
    // them both come from the same instant.
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // The time_t is taken from the value floored to whole seconds, so strftime prints the second
    // the millisecond count belongs to.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    // strftime returns the characters it wrote: "2026-12-14T19:41:24" is 19, so the fraction is
    // appended at offset 19.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The milliseconds since the epoch, modulo one second, give 0 to 999, and %03d pads them: 7 ms
    // becomes ".007Z".
    std::snprintf(text + length, sizeof text - length, ".%03dZ",
                  static_cast<int>((now.time_since_epoch() % std::chrono::seconds(1)).count()));
    return text;
}

// Each target is pinged five times at 10 ms with a 100-byte payload, over IPv4 and then IPv6, and
// the output is checked line by line.
TEST(PingRamblet, AnswersEveryProbeOverBothFamilies) {
    Service service = startService();
    const std::string port = std::to_string(service.port);
    for (const std::string& target : std::vector<std::string>{"127.0.0.1:" + port, "[::1]:" + port}) {
        const Result r = ping({"-c", "5", "-i", "10ms", "-s", "100", target});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The target is put into a regex, so '[', ']' and '.' are escaped by prefixing the whole
        // match ($&) with a backslash: "[::1]:4000" becomes "\[::1\]:4000". The parentheses must
        // hold the resolved address, which is matched loosely.
        const std::regex header("PING " + std::regex_replace(target, std::regex(R"([\[\]\.])"), R"(\$&)") +
                                " \\(.*\\): 100 bytes of payload\n");
        EXPECT_TRUE(std::regex_search(r.out, header)) << r.out;
        for (int seq = 0; seq < 5; ++seq) {
            // Every sequence number from 0 to 4 must have its own reply line, with a time to
            // exactly three decimals.
            const std::regex line("\n100 bytes from " + std::regex_replace(target, std::regex(R"([\[\]\.])"), R"(\$&)") +
                                  ": seq=" + std::to_string(seq) + " time=\\d+\\.\\d{3} ms\n");
            EXPECT_TRUE(std::regex_search(r.out, line)) << seq << "\n" << r.out;
        }
        EXPECT_NE(r.out.find("\n--- " + target + " ramblet-ping statistics ---\n5 packets transmitted, 5 received, 0% packet loss, time "),
                  std::string::npos)
            << r.out;
        // The rate line is optional here, since a kept interval may leave it out. The reply-marks
        // line must report 0x00 for all five replies, and the round-trip histogram heading must
        // follow it.
        EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(ms\nrtt min/avg/max/mdev = (\d+\.\d{3}/){3}\d+\.\d{3} ms\n)"
                                                        R"(percentiles p50/p90/p99/p99\.9 = (\d+\.\d{3}/){3}\d+\.\d{3} ms\n)"
                                                        R"(jitter \d+\.\d{3} ms\n(rate: .*\n)?reply marks: 0x00 x5\nround trips \(ms\):\n)")))
            << r.out;
    }
}

// The JSON is the only thing on stdout, one line, and says on its own what was measured, where,
// when and with what.
TEST(PingRamblet, JsonIsTheOnlyThingOnStdoutAndStandsAlone) {
    // The version string is fetched first so the JSON's "version" field can be compared with what
    // -V prints.
    Service service = startService();
    const std::string target = "localhost:" + std::to_string(service.port);
    const Result version = ping({"-V"});
    ASSERT_TRUE(version.out.starts_with("ramblet-ping ")) << version.out;
    // Wall-clock readings taken just before and after the run bound the "start" the JSON reports.
    const std::string before = utcNow();
    const Result r = ping({"-json", "-c", "3", "-i", "5ms", "-4", target});
    const std::string after = utcNow();
    EXPECT_EQ(r.status, 0) << r.err;
    // The first newline must be the last character, so stdout is exactly one line.
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(r.out);  // keeps the order written
    std::vector<std::string> keys;
    // Keys are gathered in parse order, so a reordering of the written fields fails the test
    // below.
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "target", "address", "port", "start", "settings", "transmitted",
                                              "received", "lost", "loss_percent", "duplicates", "reordered", "corrupted",
                                              "late", "strays", "errors", "corrupted_no_probe", "unanswered_when_stopped",
                                              "dropped_by_host", "rtt_ms", "jitter_ms", "rate", "reply_marks"}));
    // "ramblet-ping " is 13 characters, and size-14 also drops the trailing newline: "ramblet-ping
    // 1.2.3\n" (19 characters) gives substr(13, 5) = "1.2.3".
    EXPECT_EQ(json["version"], version.out.substr(13, version.out.size() - 14));
    EXPECT_EQ(json["target"], target);
    EXPECT_EQ(json["address"], "127.0.0.1");
    EXPECT_EQ(json["port"], service.port);
    const std::string start = json["start"];
    EXPECT_TRUE(std::regex_match(start, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << start;
    // Both stamps have fixed-width, zero-padded fields from year down to milliseconds, so string
    // order equals time order.
    EXPECT_LE(before, start);  // the same form sorts as text
    EXPECT_LE(start, after);
    EXPECT_EQ(json["settings"]["count"], 3);
    // -i 5ms is reported as the floating-point 5.0 milliseconds.
    EXPECT_EQ(json["settings"]["interval_ms"], 5.0);
    EXPECT_EQ(json["settings"]["family"], "ipv4");
    // No TTL was given, so the setting is null rather than a default number.
    EXPECT_TRUE(json["settings"]["ttl"].is_null());
    for (const char* count : {"duplicates", "reordered", "corrupted", "late", "strays", "errors", "corrupted_no_probe",
                              "unanswered_when_stopped", "dropped_by_host", "lost"})
        EXPECT_EQ(json[count], 0) << count;
    EXPECT_EQ(json["transmitted"], 3);
    EXPECT_EQ(json["received"], 3);
    EXPECT_EQ(json["loss_percent"], 0.0);
    for (const auto& [key, value] : json["rtt_ms"].items()) EXPECT_TRUE(value.is_number_float()) << key;
    EXPECT_TRUE(json["jitter_ms"].is_number_float());
    // One probe every 5 ms is 200 per second.
    EXPECT_EQ(json["rate"]["asked_per_s"], 200);
    EXPECT_TRUE(json["reply_marks"].is_object());
}

// Scripts written for ping find its rtt line by name and read the average as the fifth field
// split at '/', as `awk -F/ '/^rtt/ {print $5}'` does; and the summary's first line by its words.
TEST(PingRamblet, PingScriptsReadTheSummary) {
    Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    // -q suppresses the per-reply lines but keeps the summary.
    const Result r = ping({"-q", "-c", "3", "-i", "10ms", target});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch rtt;
    ASSERT_TRUE(std::regex_search(
        r.out, rtt, std::regex(R"(\nrtt min/avg/max/mdev = (\d+\.\d{3})/(\d+\.\d{3})/(\d+\.\d{3})/(\d+\.\d{3}) ms\n)")))
        << r.out;
    // bash receives the client's path as $0 and the target as $1. Split at '/', "rtt
    // min/avg/max/mdev = a/b/c/d ms" has the average b as field 5. Split at spaces, "3 packets
    // transmitted, 3 received, 0% ..." gives words 1, 4 and 6 as "3 3 0%". The summary line
    // precedes the rtt line, which fixes the order in the regex below.
    const Result awk = runToExit({"bash", "-c",
                                  "\"$0\" -q -c 3 -i 10ms \"$1\" | awk -F/ '/^rtt/ {print $5} "
                                  "/packets transmitted/ {split($0, w, \" \"); print w[1], w[4], w[6]}'",
                                  pingPath(), target},
                                 {}, 20s);
    EXPECT_TRUE(std::regex_match(awk.out, std::regex(R"(3 3 0%\n\d+\.\d{3}\n)"))) << awk.out << awk.err;
    // With -q the round-trip histogram is left out along with the reply lines.
    EXPECT_EQ(r.out.find("round trips (ms)"), std::string::npos) << "no histogram with -q\n" << r.out;
}

TEST(PingRamblet, InterruptPrintsTheSummary) {
    Service service = startService();
    // No count is given, so the client runs until signalled.
    Process pinger({pingPath(), "-i", "20ms", "127.0.0.1:" + std::to_string(service.port)});
    std::string out;
    // Output is polled every 10 ms and accumulated until the third reply (seq=2) appears, or for
    // at most 5 s.
    for (const auto until = Clock::now() + 5s; Clock::now() < until && out.find("seq=2 ") == std::string::npos;) {
        std::this_thread::sleep_for(10ms);
        out += pinger.stdoutText();
    }
    ASSERT_NE(out.find("seq=2 "), std::string::npos) << out;
    // SIGINT must end the run with status 0 and a summary.
    pinger.signal(SIGINT);
    const auto status = pinger.waitExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    out += pinger.stdoutText();
    // The backreference \1 requires received to equal transmitted, whatever the count reached.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n(\d+) packets transmitted, \1 received, 0% packet loss)"))) << out;
}

TEST(PingRamblet, DeadlineEndsAnEndlessRun) {
    Service service = startService();
    // -w bounds the whole run; the 5 s limit on ping() only guards against a hang.
    const Result r = ping({"-q", "-w", "200ms", "-i", "20ms", "[::1]:" + std::to_string(service.port)}, 5s);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(r.out, counts, std::regex(R"(\n(\d+) packets transmitted, (\d+) received, )"))) << r.out;
    // At least two probes must have left within 200 ms.
    EXPECT_GE(std::stoi(counts[1]), 2);
    EXPECT_LE(std::stoi(counts[1]), 11);  // one every 20ms for 200ms, the first at once
    EXPECT_EQ(r.out.find(" bytes from "), std::string::npos) << r.out;
}

TEST(PingClosedPort, ReportsThePortUnreachableAndExitsOne) {
    const std::uint16_t closed = freePort();
    // -W 100ms keeps each probe's wait short, so the run ends soon after the two probes.
    const Result r = ping({"-c", "2", "-i", "10ms", "-W", "100ms", "127.0.0.1:" + std::to_string(closed)});
    // Status 1 is expected when no probe was answered.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nFrom 127.0.0.1 seq=0: Destination Port Unreachable\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nFrom 127.0.0.1 seq=1: Destination Port Unreachable\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n2 packets transmitted, 0 received, +2 errors, 100% packet loss, time "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\nreordered "), std::string::npos) << r.out;  // none, nor corrupted or late
    // With no replies there is no rtt line at all.
    EXPECT_EQ(r.out.find("rtt "), std::string::npos);
}

// An echo that misbehaves on a schedule, by the number of the datagram it receives (from 0).
struct Misbehaviour {
    // Zero disables dropping. With N = 10, (index+1) % 10 == 0 drops indexes 9, 19, 29 and so on.
    std::uint64_t dropEvery = 0;        // drop datagram N-1, 2N-1, ...
    std::set<std::uint64_t> duplicate;  // answer twice
    // Only one datagram can be held at a time: a second held index before any normal reply
    // replaces the first.
    std::set<std::uint64_t> holdForNext;  // answer after the next one
    // The offset must lie within the payload. XOR with 0x5a changes that byte whatever its value.
    std::map<std::uint64_t, std::size_t> corruptAt;  // flip one byte at this offset
    // A delayed datagram is sent once its time has passed, checked at most every 5 ms, and skips
    // any duplicate or hold for its index.
    std::map<std::uint64_t, std::chrono::milliseconds> delay;
};

// A UDP echo on IPv4 loopback that runs serve() on its own thread for its whole lifetime and
// applies a Misbehaviour plan to each datagram it receives.
class FlakyEcho {
public:
    explicit FlakyEcho(Misbehaviour plan) : socket_(loopback4(0)), plan_(std::move(plan)) {
        // The thread starts only after socket_ and plan_ are constructed, which serve() relies on.
        thread_ = std::thread([this] { serve(); });
    }
    // serve() sees stop_ within one 5 ms receive timeout. Replies still delayed or held when it
    // stops are never sent.
    ~FlakyEcho() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return portOf(socket_.local()); }

private:
    void serve() {
        std::optional<Received> held;
        std::vector<std::pair<Clock::time_point, Received>> delayed;
        // n counts every datagram received, including dropped ones. With one client sending in
        // order over loopback, the index equals the probe's sequence number.
        for (std::uint64_t n = 0; !stop_;) {
            // Delayed replies are flushed before each receive, so their timing is only as fine as
            // the 5 ms timeout.
            for (auto it = delayed.begin(); it != delayed.end();) {
                if (Clock::now() < it->first) {
                    ++it;
                    continue;
                }
                socket_.sendTo(it->second.from, it->second.payload);
                it = delayed.erase(it);
            }
            auto got = socket_.receive(5ms);
            if (!got) continue;
            const std::uint64_t index = n++;
            // Dropping is checked first, so a dropped index is neither corrupted, delayed, held
            // nor duplicated.
            if (plan_.dropEvery && (index + 1) % plan_.dropEvery == 0) continue;
            // Corruption comes before the delay and hold checks, so a corrupted reply can also be
            // delayed or held.
            if (const auto at = plan_.corruptAt.find(index); at != plan_.corruptAt.end()) got->payload[at->second] ^= 0x5a;
            if (const auto late = plan_.delay.find(index); late != plan_.delay.end()) {
                delayed.emplace_back(Clock::now() + late->second, *got);
                continue;
            }
            if (plan_.holdForNext.contains(index)) {
                held = got;
                continue;
            }
            // The held reply goes out after the current one, and after its duplicate too, which
            // puts it out of order.
            socket_.sendTo(got->from, got->payload);
            if (plan_.duplicate.contains(index)) socket_.sendTo(got->from, got->payload);
            if (held) {
                socket_.sendTo(held->from, held->payload);
                held.reset();
            }
        }
    }

    UdpClient socket_;
    Misbehaviour plan_;
    // stop_ is atomic because the test thread writes it while serve() reads it.
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Fifty probes go out. Indexes 9, 19, 29, 39 and 49 are dropped, and 15 returns after its 150 ms
// wait, so 6 are lost: 44 received and 6/50 = 12% loss.
TEST(PingFlakyEcho, CountsEveryMisdeedExactly) {
    Misbehaviour plan;
    plan.dropEvery = 10;        // 9 19 29 39 49: lost
    plan.duplicate = {3};       // one duplicate
    plan.holdForNext = {5};     // 6 answered before 5: 5 reordered
    plan.corruptAt = {{12, 40}};  // one byte of the fill
    plan.delay = {{15, 300ms}};   // past the wait: late, and lost
    FlakyEcho echo(plan);
    const std::string target = "127.0.0.1:" + std::to_string(echo.port());
    const std::vector<std::string> args{"-c", "50", "-i", "10ms", "-W", "150ms", target};

    Result r = ping(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n50 packets transmitted, 44 received, +1 duplicates, 12% packet loss, time "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nreordered 1, corrupted 1, corrupted to no probe 0, late 1, strays 0\n"), std::string::npos) << r.out;
    // The target is IPv4 here, so only the dots need escaping. The default payload is 64 bytes.
    const auto marked = [&](int seq, const std::string& mark) {
        return std::regex_search(r.out, std::regex("\n64 bytes from " + std::regex_replace(target, std::regex(R"(\.)"), R"(\.)") +
                                                   ": seq=" + std::to_string(seq) + " time=[0-9.]+ ms " + mark + "\n"));
    };
    EXPECT_TRUE(marked(3, R"(\(DUP!\))")) << r.out;
    EXPECT_TRUE(marked(5, R"(\(reordered\))")) << r.out;
    EXPECT_TRUE(marked(12, R"(\(corrupted: 1 byte differs\))")) << r.out;
    EXPECT_TRUE(marked(15, R"(\(late\))")) << r.out;
    // The trailing space keeps "seq=9 " from matching seq=90 and above.
    for (const int dropped : {9, 19, 29, 39, 49}) EXPECT_EQ(r.out.find("seq=" + std::to_string(dropped) + " "), std::string::npos);
}

TEST(PingFlakyEcho, JsonCountsMatch) {
    Misbehaviour plan;
    // Indexes 6, 13, 20 and 27 are dropped. Index 4 also counts as lost because its 250 ms delay
    // passes the 120 ms wait, giving 5 lost and 25 received out of 30.
    plan.dropEvery = 7;                 // 6 13 20 27: lost
    plan.duplicate = {1, 2};
    // Index 4 is delayed, so the reply held for 3 is released after index 5's reply.
    plan.holdForNext = {3, 8};
    plan.corruptAt = {{10, 30}, {11, 2}};  // the fill; the probe's marker, which still names probe 11
    plan.delay = {{4, 250ms}};
    FlakyEcho echo(plan);
    std::vector<std::string> args{"-json", "-c", "30", "-i", "10ms", "-W", "120ms", "127.0.0.1:" + std::to_string(echo.port())};
    const Result r = ping(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::pair<const char*, std::int64_t> expected[] = {
        {"transmitted", 30}, {"received", 25}, {"lost", 5},      {"duplicates", 2},
        {"reordered", 2},    {"corrupted", 2}, {"late", 1},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(jsonCount(r.out, key), value) << key << "\n" << r.out;
    // A single newline in the whole output means the JSON is all that was printed.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// Searches over IPv4 and IPv6 and expects each finding as a line of the output.
void expectFindings(std::uint16_t port, const std::string& wait, const std::string& overIPv4, const std::string& overIPv6) {
    const std::string p = std::to_string(port);
    for (const auto& [target, finding] : {std::pair{"127.0.0.1:" + p, overIPv4}, std::pair{"[::1]:" + p, overIPv6}}) {
        // -mtu runs the payload-size search instead of a count of probes.
        const Result r = ping({"-mtu", "-W", wait, target});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\nlargest payload: " + finding), std::string::npos) << r.out;
    }
}

TEST(PingMtu, FindsTheLoopbackLimitInAPrivateNamespace) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
    // An MTU of 1400 leaves 1400 - 20 (IPv4) - 8 (UDP) = 1372 bytes of payload, and 1400 - 40
    // (IPv6) - 8 = 1352.
    ASSERT_EQ(shell("ip link set lo mtu 1400"), 0);
    Service service = startService();
    expectFindings(service.port, "200ms",
                   "1372 bytes (1400-byte IPv4 packets), limited by the local interface (MTU 1400)\n",
                   "1352 bytes (1400-byte IPv6 packets), limited by the local interface (MTU 1400)\n");
    // The JSON must report the same IPv6 figure, attributed to the interface, with no probes
    // counted as lost.
    const Result json = ping({"-mtu", "-json", "-q", "-W", "200ms", "[::1]:" + std::to_string(service.port)});
    EXPECT_EQ(jsonCount(json.out, "max_payload"), 1352) << json.out;
    EXPECT_NE(json.out.find("\"limited_by\":\"interface\"}"), std::string::npos) << json.out;
    EXPECT_EQ(jsonCount(json.out, "lost"), 0) << json.out;
}

TEST(PingMtu, APathThatDropsLargePacketsSilentlyIsFoundByBisection) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
    // The search below needs nft to install a drop rule, so its absence skips rather than fails.
    if (shell("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft (nftables) is not installed";
    Service service = startService();
    // Packets of more than 1000 bytes to the service vanish, as behind a link that drops them.
    ASSERT_EQ(shell("nft add table inet t && nft add chain inet t in '{ type filter hook input priority 0; }' && "
                    "nft add rule inet t in udp dport " + std::to_string(service.port) + " meta length gt 1000 drop"),
              0);
    // Loopback's MTU is 65536; the kernel reports an IPv4 path's as at most 65535, the largest
    // packet, which is no path MTU learned.
    expectFindings(service.port, "50ms",
                   "972 bytes (1000-byte IPv4 packets), limited by the path (the local interface takes 65536)\n",
                   "952 bytes (1000-byte IPv6 packets), limited by the path (the local interface takes 65536)\n");
}

TEST(PingUsage, ErrorsAreOneLineOnStderrWithStatusTwoAndHelpGoesToStdout) {
    // 65527 is 65535 less the 8-byte UDP header. 65520 passes that check but not 65507, which also
    // takes off 20 bytes of IPv4 header, since the target is 127.0.0.1.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "missing HOST[:PORT]"},
        {{"-x", "localhost"}, "invalid option -- 'x'\ntry 'ramblet-ping --help'"},
        {{"-i", "soon", "localhost"}, "-i: \"soon\" is not a duration (such as 10ms, 1.5s or 2)"},
        {{"-s", "65528", "127.0.0.1"}, "-s: 65528 is above 65527"},
        {{"-s", "65520", "127.0.0.1"}, "-s: 65520 is above 65507, the most a datagram of the family carries"},
        {{"localhost:http"}, "invalid target \"localhost:http\": invalid port http"},
    };
    for (const auto& [args, message] : cases) {
        std::vector<std::string> argv{pingPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        // No options are given for the error runs, so stdout and stderr can each be compared
        // exactly.
        const Result r = runToExit(argv, {});
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.err, "ramblet-ping: " + message + "\n");
        EXPECT_EQ(r.out, "");
    }
    SpawnOptions options;
    // argv0 is set to the bare name that the expected usage and version lines carry.
    options.argv0 = "ramblet-ping";
    for (const std::string help : {"-h", "--help"}) {
        const Result r = runToExit({pingPath(), help}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with("Usage: ramblet-ping [OPTION...] HOST[:PORT]...\n")) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const Result version = runToExit({pingPath(), "--version"}, options);
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("ramblet-ping \\d+\\.\\d+\\.\\d+\n"))) << version.out;
    // Help that cannot be written is an error, not a success.
    const Result full = runToExit({"sh", "-c", "exec \"$0\" --help >/dev/full", pingPath()}, {});
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "ramblet-ping: cannot write to standard output\n");
}

}  // namespace
}  // namespace ramblet::test
