// SPDX-License-Identifier: MIT
// ramblet-ping as an fping user runs it: lists of targets and their shape, the names of those that
// answered or not (-a, -u), each probe's round trip (-C), probing until the first reply (--retry),
// counts whose nouns agree, and what each target's line says of a peer that renumbers its replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

using Json = nlohmann::json;

// A peer served by a thread of the test, on `bindTo`: for the n-th datagram (from 0) it sends
// back what `answer` makes of it, or nothing. Bounded by the test's end and a count of datagrams.
class TestPeer {
public:
    using Answer = std::function<std::optional<std::string>(std::uint64_t index, std::string payload)>;
    TestPeer(const Endpoint& bindTo, Answer answer) : socket_(bindTo), answer_(std::move(answer)) {
        thread_ = std::thread([this] {
            for (std::uint64_t index = 0; !stop_ && index < 100'000;) {
                const auto got = socket_.receive(5ms);
                if (!got) continue;
                if (const auto reply = answer_(index++, got->payload)) socket_.sendTo(got->from, *reply);
            }
        });
    }
    ~TestPeer() {
        stop_ = true;
        thread_.join();
    }
    std::string target() const { return endpointText(socket_.local()); }

private:
    UdpClient socket_;
    Answer answer_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Each probe back with its sequence number (bytes 8 to 15, little-endian) one higher: every reply
// then carries the number of a probe it does not answer.
std::optional<std::string> renumbered(std::uint64_t, std::string payload) {
    if (payload.size() < 16) return payload;
    std::uint64_t sequence = 0;
    for (int i = 0; i < 8; ++i) sequence |= std::uint64_t{static_cast<unsigned char>(payload[8 + i])} << (8 * i);
    ++sequence;
    for (int i = 0; i < 8; ++i) payload[8 + i] = static_cast<char>(sequence >> (8 * i));
    return payload;
}

// The fping-style summary line of a target: "NAME : xmt/rcv/%loss = ...".
std::string summaryLineOf(const std::string& out, const std::string& name) {
    const std::size_t at = out.find("\n" + name + " : ");
    if (at == std::string::npos) return "(missing)";
    return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

// The entry of a several-targets JSON object for `target`, as typed.
Json entryOf(const Json& summary, const std::string& target) {
    for (const Json& entry : summary.value("targets", Json::array()))
        if (entry.value("target", "") == target) return entry;
    ADD_FAILURE() << "no entry for " << target << " in " << summary.dump();
    return Json::object();
}

// The value of the sample of `family` whose labels name `target`; -1 when there is none.
std::int64_t sampleOf(const std::string& metrics, const std::string& family, const std::string& target) {
    std::smatch match;
    const std::regex sample("\n" + family + R"(\{target=")" + std::regex_replace(target, std::regex(R"([\[\].])"), R"(\$&)") +
                            R"("[^}]*\} (\d+)\n)");
    return std::regex_search(metrics, match, sample) ? std::stoll(match[1]) : -1;
}

struct Family {
    std::string name;
    Endpoint (*loopback)(std::uint16_t port, const char* address);
    std::string serviceAddress;  // the service's target, before the port
};

const Family families[] = {
    {"IPv4", loopback4, "127.0.0.1"},
    {"IPv6", loopback6, "[::1]"},
};

// A peer that renumbers every reply, beside a service that answers: the peer's line, object and
// series all say its six replies answered no probe, and the service's nothing of the kind.
TEST(PingFping, RepliesToNoProbeAreNamedOnTheirTargetsLineInEveryFormat) {
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        Service service = startService();
        const std::string answering = family.serviceAddress + ":" + std::to_string(service.port);
        const auto run = [&](std::vector<std::string> format, std::string* peerTarget) {
            const TestPeer peer(family.loopback(0, family.name == "IPv4" ? "127.0.0.1" : "::1"), renumbered);
            *peerTarget = peer.target();
            std::vector<std::string> args{"-c", "6", "-i", "10ms", "-W", "300ms", answering, peer.target()};
            args.insert(args.begin(), format.begin(), format.end());
            return ping(args);
        };
        std::string peer;

        const Result text = run({}, &peer);
        EXPECT_EQ(text.status, 1) << text.out << text.err;
        EXPECT_EQ(summaryLineOf(text.out, peer), peer + " : xmt/rcv/%loss = 6/0/100%, corrupted to no probe 6, no answer")
            << text.out;
        EXPECT_EQ(occurrences(text.out, "corrupted reply to no probe"), 6u) << text.out;
        EXPECT_EQ(summaryLineOf(text.out, answering).find("corrupted"), std::string::npos) << text.out;

        const Result json = run({"--json"}, &peer);
        EXPECT_EQ(json.status, 1) << json.err;
        const Json summary = parsedJson(json.out);
        EXPECT_EQ(entryOf(summary, peer).value("corrupted_no_probe", -1), 6) << json.out;
        EXPECT_EQ(entryOf(summary, peer).value("received", -1), 0) << json.out;
        EXPECT_EQ(entryOf(summary, answering).value("corrupted_no_probe", -1), 0) << json.out;

        const Result lines = run({"--format", "json-lines"}, &peer);
        EXPECT_EQ(lines.status, 1) << lines.err;
        const std::string last = lines.out.substr(lines.out.rfind('\n', lines.out.size() - 2) + 1);
        const Json closing = parsedJson(last);
        EXPECT_EQ(closing.value("event", ""), "summary") << last;
        EXPECT_EQ(entryOf(closing, peer).value("corrupted_no_probe", -1), 6) << last;

        const Result metrics = run({"--format", "prometheus"}, &peer);
        EXPECT_EQ(metrics.status, 1) << metrics.err;
        EXPECT_EQ(sampleOf(metrics.out, "probe_replies_corrupted_no_probe", peer), 6) << metrics.out;
        EXPECT_EQ(sampleOf(metrics.out, "probe_replies_corrupted_no_probe", answering), 0) << metrics.out;
        const TempDir dir("ramblet-ping-fping-metrics");
        if (const auto check = promtoolCheck(metrics.out, dir.path())) {
            EXPECT_EQ(check->status, 0) << check->out << check->err << "\n" << metrics.out;
        }
    }
}

// A list gives the several targets' output even of one target; one target typed alone, ping's.
// Every count agrees with its noun.
TEST(PingFping, AListIsShownAsSeveralTargetsEvenOfOneAndCountsAgree) {
    Service service = startService();
    const std::string port = std::to_string(service.port);
    const std::string target = "127.0.0.1:" + port;
    const TempDir dir("ramblet-ping-fping-list");
    const std::string oneLine = dir.path() + "/one";
    std::ofstream(oneLine) << "# the one echo\n" << target << "\n";

    const std::vector<std::string> common{"-c", "2", "-i", "10ms"};
    const std::vector<std::vector<std::string>> lists{
        {"--file", oneLine}, {"-g", "127.0.0.1/32:" + port}, {"-m", target}, {target, target}};
    for (const std::vector<std::string>& list : lists) {
        std::vector<std::string> args = common;
        args.insert(args.end(), list.begin(), list.end());
        const Result text = ping(args);
        EXPECT_EQ(text.status, 0) << list[0] << "\n" << text.out << text.err;
        EXPECT_TRUE(text.out.starts_with("PING 1 target: 64 bytes of payload\n")) << list[0] << "\n" << text.out;
        EXPECT_TRUE(summaryLineOf(text.out, target).starts_with(target + " : xmt/rcv/%loss = 2/2/0%, min/avg/max = "))
            << list[0] << "\n" << text.out;
        EXPECT_EQ(text.out.find("packets transmitted"), std::string::npos) << list[0] << "\n" << text.out;

        args.push_back("--json");
        const Result json = ping(args);
        const Json summary = parsedJson(json.out);
        EXPECT_EQ(summary.value("targets", Json::array()).size(), 1u) << list[0] << "\n" << json.out;
        EXPECT_EQ(entryOf(summary, target).value("received", -1), 2) << json.out;
    }

    // Typed alone: ping's header, lines and object.
    std::vector<std::string> alone = common;
    alone.push_back(target);
    const Result text = ping(alone);
    EXPECT_TRUE(text.out.starts_with("PING " + target + " (" + target + "): 64 bytes of payload\n")) << text.out;
    EXPECT_NE(text.out.find("\n2 packets transmitted, 2 received, 0% packet loss"), std::string::npos) << text.out;
    alone.push_back("--json");
    const Json plain = parsedJson(ping(alone).out);
    EXPECT_FALSE(plain.contains("targets")) << plain.dump();
    EXPECT_EQ(plain.value("received", -1), 2) << plain.dump();

    // Two targets, the rate of one probe per second and of several.
    const UdpClient silent(loopback4(0));
    const Result two = ping({"-c", "1", "-W", "100ms", "--rate", "1", target, endpointText(silent.local())});
    EXPECT_TRUE(two.out.starts_with("PING 2 targets: 64 bytes of payload, at most 1 probe/s\n")) << two.out;
    const Result flows = ping({"-c", "1", "-W", "100ms", "--flows", "2", "--rate", "7", target, endpointText(silent.local())});
    EXPECT_TRUE(flows.out.starts_with("PING 2 targets: 64 bytes of payload, 2 flows each, at most 7 probes/s\n")) << flows.out;
}

// A run of several targets keeps ping's count: it goes on until -c, -w or Ctrl-C.
TEST(PingFping, SeveralTargetsRunUntilTheDeadlineWithoutACount) {
    Service service = startService();
    const std::string port = std::to_string(service.port);
    const Result r = ping({"--json", "-w", "600ms", "-i", "50ms", "127.0.0.1:" + port, "[::1]:" + port});
    EXPECT_EQ(r.status, 0) << r.err;
    const Json summary = parsedJson(r.out);
    ASSERT_EQ(summary.value("targets", Json::array()).size(), 2u) << r.out;
    for (const Json& entry : summary["targets"]) EXPECT_GT(entry.value("transmitted", 0), 3) << r.out;
}

// -a prints the targets that answered, -u the others, one a line and nothing else on standard
// output; the exit status is as without them, and a name that did not resolve is an error, not a
// target that did not answer.
TEST(PingFping, AliveAndUnreachPrintOnlyTheirTargets) {
    Service service = startService();
    const std::string answering = "127.0.0.1:" + std::to_string(service.port);
    const UdpClient silent(loopback4(0));  // bound, never read: no answer and no error
    const std::string unanswering = endpointText(silent.local());
    const std::vector<std::string> run{"--retry", "1", "-i", "20ms", "-W", "100ms"};
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> targets;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"-a"}, {answering, unanswering}, 1, answering + "\n"},
        {{"--unreach"}, {answering, unanswering}, 1, unanswering + "\n"},
        {{"-au"}, {unanswering, answering}, 1, unanswering + "\n" + answering + "\n"},
        {{"-u"}, {answering}, 0, ""},
        {{"--alive"}, {answering}, 0, answering + "\n"},
        {{"-a", "-g"}, {"127.0.0.1/32:" + std::to_string(service.port)}, 0, answering + "\n"},
        // Not resolved in the family asked: said on stderr, listed by neither.
        {{"-4", "-u"}, {"[::1]:9", unanswering}, 2, unanswering + "\n"},
        {{"-4", "-a"}, {"[::1]:9", answering}, 2, answering + "\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = run;
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), c.targets.begin(), c.targets.end());
        const Result r = ping(args);
        EXPECT_EQ(r.status, c.status) << c.options[0] << " " << c.targets[0] << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.options[0] << " " << c.targets[0] << "\n" << r.err;
        const bool unresolved = c.status == 2;
        EXPECT_EQ(r.err.empty(), !unresolved) << r.err;
        if (unresolved) {
            EXPECT_TRUE(r.err.starts_with("ramblet-ping: cannot resolve ")) << r.err;
        }
    }
    // With a count and no --retry, the same.
    const Result counted = ping({"-a", "-c", "3", "-i", "10ms", "-W", "100ms", answering});
    EXPECT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(counted.out, answering + "\n");
    // Refused in a format with no place for names.
    const Result json = ping({"-a", "--json", answering});
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.err, "ramblet-ping: -a and --format=json exclude each other: -a prints the targets' names, one a line\n");
}

// -C lists each probe's round trip per target on standard error, "-" where none came, the names
// padded alike, beside the usual output.
TEST(PingFping, VcountListsEachProbesRoundTripPerTarget) {
    // Answers the probes numbered 0 and 2, drops 1 and 3.
    const TestPeer everyOther(loopback4(0), [](std::uint64_t index, std::string payload) -> std::optional<std::string> {
        if (index % 2) return std::nullopt;
        return payload;
    });
    const UdpClient silent(loopback6(0));  // a shorter name: the other is padded to it
    const std::string halfway = everyOther.target(), unanswering = endpointText(silent.local());
    const Result r = ping({"-C", "4", "-i", "20ms", "-W", "200ms", halfway, unanswering});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("\n" + halfway + " : xmt/rcv/%loss = 4/2/50%"), std::string::npos) << r.out;
    const std::size_t width = std::max(halfway.size(), unanswering.size());
    const auto padded = [width](std::string name) { return name + std::string(width - name.size(), ' '); };
    const std::regex lines(std::regex_replace(padded(halfway), std::regex(R"([.\[\]])"), R"(\$&)") +
                           R"( : \d+\.\d{3} - \d+\.\d{3} -\n)" +
                           std::regex_replace(padded(unanswering), std::regex(R"([.\[\]])"), R"(\$&)") + R"( : - - - -\n)");
    EXPECT_TRUE(std::regex_match(r.err, lines)) << r.err;

    // The round trips of a run are bounded before anything is sent.
    const Result many = ping({"-C", "100", "-g", "127.0.0.0/16:9"});
    EXPECT_EQ(many.status, 2);
    EXPECT_EQ(many.err, "ramblet-ping: -C 100 over 65534 targets keeps more than 4194304 round trips: ask fewer probes or "
                        "targets\n");
    EXPECT_EQ(many.out, "");

    // One target typed alone: ping's output on stdout, its -C line on stderr, over IPv6 too.
    Service service = startService();
    for (const std::string& target : {"127.0.0.1:" + std::to_string(service.port), "[::1]:" + std::to_string(service.port)}) {
        const Result one = ping({"-C", "3", "-i", "10ms", target});
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_NE(one.out.find("\n3 packets transmitted, 3 received, 0% packet loss"), std::string::npos) << one.out;
        const std::string escaped = std::regex_replace(target, std::regex(R"([.\[\]])"), R"(\$&)");
        EXPECT_TRUE(std::regex_match(one.err, std::regex(escaped + R"( : \d+\.\d{3} \d+\.\d{3} \d+\.\d{3}\n)"))) << one.err;
    }
}

// --retry N: a target that answers gets no more probes; one that never does gets N+1.
TEST(PingFping, RetryProbesEachTargetUntilItsFirstReply) {
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        const char* address = family.name == "IPv4" ? "127.0.0.1" : "::1";
        Service service = startService();
        const std::string first = family.serviceAddress + ":" + std::to_string(service.port);
        const TestPeer third(family.loopback(0, address), [](std::uint64_t index, std::string payload) -> std::optional<std::string> {
            if (index < 2) return std::nullopt;
            return payload;
        });
        const UdpClient silent(family.loopback(0, address));
        const std::string never = endpointText(silent.local());
        // An interval well beyond any reply's time here, so that no probe leaves while its
        // target's answer is on the way.
        const Result r = ping({"--retry", "3", "-i", "300ms", "-W", "250ms", "--json", first, third.target(), never});
        EXPECT_EQ(r.status, 1) << r.err;
        const Json summary = parsedJson(r.out);
        EXPECT_EQ(entryOf(summary, first).value("transmitted", -1), 1) << r.out;
        EXPECT_EQ(entryOf(summary, third.target()).value("transmitted", -1), 3) << r.out;
        EXPECT_EQ(entryOf(summary, third.target()).value("received", -1), 1) << r.out;
        EXPECT_EQ(entryOf(summary, never).value("transmitted", -1), 4) << r.out;
        EXPECT_EQ(entryOf(summary, never).value("received", -1), 0) << r.out;

        // One target typed alone stops at its first reply too, and ends then: ping's interval of a
        // second costs nothing.
        const Result one = ping({"--retry", "5", first});
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_NE(one.out.find("\n1 packets transmitted, 1 received, 0% packet loss"), std::string::npos) << one.out;
    }
}

// An option not known is refused in ping's words, then where help is; nothing is probed.
TEST(PingFping, AnUnknownOptionPointsToTheHelp) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-Z", "127.0.0.1"}, "invalid option -- 'Z'"},
        {{"--zzz", "127.0.0.1"}, "unrecognized option '--zzz'"},
        {{"--zzz=1", "127.0.0.1"}, "unrecognized option '--zzz'"},
        {{"-r", "3", "127.0.0.1"}, "invalid option -- 'r'"},  // --retry is long only: -r stays ping's
        {{"--v", "127.0.0.1"}, "option '--v' is ambiguous"},
    };
    for (const auto& [args, message] : cases) {
        const Result r = ping(args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.err, "ramblet-ping: " + message + "\ntry 'ramblet-ping --help'\n");
        EXPECT_EQ(r.out, "");
    }
    // A value that is wrong says what is right instead.
    const Result value = ping({"-c", "x", "127.0.0.1"});
    EXPECT_EQ(value.err, "ramblet-ping: -c: \"x\" is not a whole number\n");
}

}  // namespace
}  // namespace ramblet::test
