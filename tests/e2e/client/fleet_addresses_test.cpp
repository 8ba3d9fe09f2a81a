// SPDX-License-Identifier: MIT
// Targets by the address they name, whatever way they are written: an IPv4-mapped IPv6 address
// probed as the IPv4 one it maps in every shape of run and at the probe endpoint; the same
// link-local address on two links as two targets, in a network of the test's own; unspecified
// addresses never probed; -g START END, fping's address range.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "exporterrun.hpp"
#include "harness.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

using Json = nlohmann::json;

// One target's figures as a format shows them.
struct Figures {
    std::string address;
    std::int64_t sent = 0;
    std::int64_t received = 0;
    std::int64_t errors = 0;
};
using FiguresByTarget = std::map<std::string, Figures>;  // by the target as typed

// A run of one target's summary is that target's entry; a list's holds an entry per target.
FiguresByTarget figuresOfJson(const Json& summary) {
    FiguresByTarget figures;
    const Json entries = summary.contains("targets") ? summary["targets"] : Json::array({summary});
    for (const Json& entry : entries)
        figures[entry.value("target", "")] = {entry.value("address", ""), entry.value("transmitted", std::int64_t{-1}),
                                              entry.value("received", std::int64_t{-1}), entry.value("errors", std::int64_t{-1})};
    return figures;
}

FiguresByTarget figuresOfJsonLines(const std::string& out) {
    Json summary;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const Json event = Json::parse(line, nullptr, false);
        if (event.is_discarded()) ADD_FAILURE() << "not JSON: " << line;
        else if (event.value("event", "") == "summary") summary = event;
    }
    return figuresOfJson(summary);
}

// Summed over the flows of each target: probe_packets_sent, _received and probe_errors.
FiguresByTarget figuresOfMetrics(const std::string& out) {
    FiguresByTarget figures;
    const std::regex sample(R"re(^(probe_packets_sent|probe_packets_received|probe_errors)\{target="([^"]+)",address="([^"]+)"[^}]*\} (\d+)$)re",
                            std::regex::multiline);
    for (auto it = std::sregex_iterator(out.begin(), out.end(), sample); it != std::sregex_iterator(); ++it) {
        Figures& f = figures[(*it)[2]];
        f.address = (*it)[3];
        const std::int64_t value = std::stoll((*it)[4]);
        const std::string family = (*it)[1];
        (family == "probe_packets_sent" ? f.sent : family == "probe_packets_received" ? f.received : f.errors) += value;
    }
    return figures;
}

// Runs `args` in text, JSON, json-lines and Prometheus, and expects every target of `addresses`
// (typed -> address probed) to have answered every probe at that address, in each.
void expectEveryTargetAnswered(const std::vector<std::string>& args, const std::map<std::string, std::string>& addresses,
                               const std::string& what) {
    const Result shown = ping(args);
    EXPECT_EQ(shown.status, 0) << what << "\n" << shown.out << shown.err;
    EXPECT_EQ(shown.err, "") << what;
    EXPECT_EQ(shown.out.find("network is unreachable"), std::string::npos) << what << "\n" << shown.out;
    for (const auto& [typed, address] : addresses) {
        EXPECT_NE(shown.out.find(typed), std::string::npos) << what << ": " << typed << "\n" << shown.out;
        // Shown as typed, with the address probed beside it where that is another text.
        const auto port = static_cast<std::uint16_t>(std::stoi(typed.substr(typed.rfind(':') + 1)));
        const std::string probed = hostPortText(address, port);
        if (probed != typed && typed.find('%') == std::string::npos) {
            EXPECT_NE(shown.out.find("(" + probed + ")"), std::string::npos) << what << ": " << probed << "\n" << shown.out;
        }
    }
    EXPECT_TRUE(std::regex_search(shown.out, std::regex(R"((\d+) packets transmitted, \1 received, 0% packet loss)")) ||
                occurrences(shown.out, "/0%, min/avg/max") >= addresses.size())
        << what << "\n" << shown.out;

    const TempDir dir("ramblet-ping-addresses");
    for (const std::string format : {"json", "json-lines", "prometheus"}) {
        std::vector<std::string> formatted = args;
        formatted.insert(formatted.begin(), "--format=" + format);
        const Result r = ping(formatted);
        EXPECT_EQ(r.status, 0) << what << " " << format << "\n" << r.out << r.err;
        FiguresByTarget figures;
        if (format == "json") figures = figuresOfJson(Json::parse(r.out, nullptr, false));
        if (format == "json-lines") figures = figuresOfJsonLines(r.out);
        if (format == "prometheus") {
            figures = figuresOfMetrics(r.out);
            if (const auto check = promtoolCheck(r.out, dir.path())) {
                EXPECT_EQ(check->status, 0) << check->out << check->err << "\n" << r.out;
            }
        }
        EXPECT_EQ(figures.size(), addresses.size()) << what << " " << format << "\n" << r.out;
        for (const auto& [typed, address] : addresses) {
            const Figures& f = figures[typed];
            EXPECT_EQ(f.address, address) << what << " " << format << ": " << typed << "\n" << r.out;
            EXPECT_GT(f.sent, 0) << what << " " << format << ": " << typed << "\n" << r.out;
            EXPECT_EQ(f.received, f.sent) << what << " " << format << ": " << typed << "\n" << r.out;
            EXPECT_EQ(f.errors, 0) << what << " " << format << ": " << typed << "\n" << r.out;
        }
    }
}

// An IPv4-mapped target goes out as IPv4 in every shape of run: the sockets a run shares are of
// one family each, and a mapped address sent on the IPv6 one is refused ("network is unreachable").
TEST(FleetAddresses, AnIPv4MappedTargetIsProbedAsTheIPv4AddressItMapsInEveryRun) {
    const Service service = startService();
    const std::string port = std::to_string(service.port);
    const std::string one = "[::ffff:127.0.0.1]:" + port, two = "[::ffff:127.0.0.2]:" + port;
    const std::vector<std::string> quick{"-c", "4", "-i", "5ms", "-W", "1s"};
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::map<std::string, std::string> addresses;
    };
    const Case cases[] = {
        {"a plain run", {one}, {{one, "127.0.0.1"}}},
        {"several targets", {one, two, "127.0.0.3:" + port}, {{one, "127.0.0.1"}, {two, "127.0.0.2"}, {"127.0.0.3:" + port, "127.0.0.3"}}},
        {"--flows", {"--flows", "2", one}, {{one, "127.0.0.1"}}},
        {"--fresh", {"--fresh", one}, {{one, "127.0.0.1"}}},
        {"-g a mapped prefix, without its IPv4 network and broadcast addresses", {"-g", "[::ffff:127.0.0.0/126]:" + port},
         {{one, "127.0.0.1"}, {two, "127.0.0.2"}}},
        {"-g a mapped range", {"-g", "::ffff:127.0.0.1", two}, {{one, "127.0.0.1"}, {two, "127.0.0.2"}}},
        {"-4", {"-4", one, two}, {{one, "127.0.0.1"}, {two, "127.0.0.2"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = quick;
        args.insert(args.end(), c.args.begin(), c.args.end());
        expectEveryTargetAnswered(args, c.addresses, c.what);
    }
    // The same address written both ways is one target, under the first name; asked for IPv6
    // alone, a mapped address names none.
    const Result twice = ping({"-c", "2", "-i", "5ms", "--json", one, "127.0.0.1:" + port});
    const FiguresByTarget figures = figuresOfJson(Json::parse(twice.out, nullptr, false));
    EXPECT_EQ(figures.size(), 1u) << twice.out;
    EXPECT_EQ(figures.count(one), 1u) << twice.out;
    const Result sixOnly = ping({"-6", "-c", "1", one});
    EXPECT_EQ(sixOnly.status, 2);
    EXPECT_EQ(sixOnly.err, "ramblet-ping: cannot resolve ::ffff:127.0.0.1: Address family for hostname not supported\n");
}

TEST(FleetAddresses, TheProbeEndpointProbesAnIPv4MappedTargetAsIPv4WithFlows) {
    const Service service = startService();
    const std::string port = std::to_string(service.port);
    const Exporter exporter = startExporter({"--allow", "127.0.0.0/8:" + port});
    ASSERT_NE(exporter.port, 0);
    const TempDir dir("ramblet-ping-addresses-endpoint");
    for (const std::string flows : {"1", "3"}) {
        const HttpReply reply =
            httpGet(exporter.port, "/probe?target=%5B::ffff:127.0.0.1%5D:" + port + "&flows=" + flows + "&count=3&interval=5ms");
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(sampleValue(reply.body, "probe_success"), 1.0) << reply.body;
        EXPECT_EQ(sampleValue(reply.body, "probe_ip_protocol"), 4.0) << reply.body;
        if (const auto check = promtoolCheck(reply.body, dir.path())) {
            EXPECT_EQ(check->status, 0) << check->out << check->err << "\n" << reply.body;
        }
        const HttpReply log = httpGet(exporter.port, "/probe?target=%5B::ffff:127.0.0.1%5D:" + port + "&flows=" + flows +
                                                         "&count=3&interval=5ms&debug=true");
        EXPECT_NE(log.body.find("::ffff:127.0.0.1 resolved to 127.0.0.1; probing 127.0.0.1:" + port + "\n"), std::string::npos)
            << log.body;
        EXPECT_EQ(log.body.find("network is unreachable"), std::string::npos) << log.body;
    }
}

// 0.0.0.0 and :: are the host itself to the kernel: typed they are refused, in a list they are
// left out. Nothing is sent to them.
TEST(FleetAddresses, UnspecifiedAddressesAreNeverProbed) {
    const Service service = startService();
    const std::string port = std::to_string(service.port);
    const std::pair<std::string, std::string> typed[] = {
        {"0.0.0.0:" + port, "0.0.0.0"}, {"[::]:" + port, "::"}, {"[::ffff:0.0.0.0]:" + port, "::ffff:0.0.0.0"}};
    for (const auto& [target, shown] : typed)
        for (const std::vector<std::string>& others : {std::vector<std::string>{}, {"127.0.0.1:" + port}}) {
            std::vector<std::string> args{"-c", "1", target};
            args.insert(args.end(), others.begin(), others.end());
            const Result r = ping(args);
            EXPECT_EQ(r.status, 2) << target;
            EXPECT_EQ(r.out, "") << target;
            EXPECT_EQ(r.err, "ramblet-ping: " + shown + ": an unspecified address names no host to probe\n") << target;
        }
    // From a prefix or a range, the unspecified address goes and the others stay.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> addresses;
    };
    const Case lists[] = {
        {{"-g", "[::/127]:" + port}, {{"[::1]:" + port, "::1"}}},
        {{"-g", "::", "[::1]:" + port}, {{"[::1]:" + port, "::1"}}},
        {{"-g", "[::ffff:0.0.0.0/127]:" + port, "127.0.0.1:" + port},
         {{"[::ffff:0.0.0.1]:" + port, "0.0.0.1"}, {"127.0.0.1:" + port, "127.0.0.1"}}},
    };
    for (const Case& c : lists) {
        std::vector<std::string> args{"--json", "-c", "1", "-W", "200ms"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = ping(args);
        const FiguresByTarget figures = figuresOfJson(Json::parse(r.out, nullptr, false));
        std::map<std::string, std::string> listed;
        for (const auto& [target, f] : figures) listed[target] = f.address;
        EXPECT_EQ(listed, c.addresses) << r.out << r.err;
    }
    const Result only = ping({"-c", "1", "-g", "0.0.0.0/32:" + port});
    EXPECT_EQ(only.status, 2);
    EXPECT_EQ(only.err, "ramblet-ping: -g: \"0.0.0.0/32:" + port +
                            "\": 0.0.0.0/32 holds no address to probe (an unspecified address names no host)\n");
    // At the endpoint, a request for one is refused as the request's fault.
    const Exporter exporter = startExporter({"--allow", "0.0.0.0/0:" + port, "--allow", "[::/0]:" + port});
    ASSERT_NE(exporter.port, 0);
    for (const std::string target : {"0.0.0.0", "%5B::%5D", "%5B::ffff:0.0.0.0%5D"}) {
        const HttpReply reply = httpGet(exporter.port, "/probe?target=" + target + ":" + port);
        EXPECT_EQ(reply.status, 400) << target << "\n" << reply.body;
        EXPECT_NE(reply.body.find("an unspecified address names no host to probe"), std::string::npos) << reply.body;
    }
}

// fping's -g START END: every address between, both ends included, at the port either end gives.
TEST(FleetAddresses, GenerateTakesAnAddressRangeInBothFamilies) {
    // In a network of its own, the datagrams sent are this test's alone.
    const bool ownNetwork = enterPrivateNetwork();
    const Service service = startService();
    const std::string port = std::to_string(service.port);
    expectEveryTargetAnswered({"-c", "2", "-i", "5ms", "-g", "127.0.0.1", "127.0.0.3:" + port},
                              {{"127.0.0.1:" + port, "127.0.0.1"}, {"127.0.0.2:" + port, "127.0.0.2"}, {"127.0.0.3:" + port, "127.0.0.3"}},
                              "an IPv4 range");
    expectEveryTargetAnswered({"-c", "2", "-i", "5ms", "-g", "[::1]:" + port, "::1", "127.0.0.4:" + port},
                              {{"[::1]:" + port, "::1"}, {"127.0.0.4:" + port, "127.0.0.4"}}, "an IPv6 range of one, and a target");
    // Beside a prefix, each in its place; the same address twice is probed once.
    const Result both = ping({"--json", "-c", "1", "-i", "5ms", "-g", "127.0.0.0/30:" + port, "-g", "127.0.0.2", "127.0.0.5:" + port});
    EXPECT_EQ(both.status, 0) << both.out << both.err;
    std::set<std::string> listed;
    for (const auto& [target, f] : figuresOfJson(Json::parse(both.out, nullptr, false))) listed.insert(target);
    EXPECT_EQ(listed, (std::set<std::string>{"127.0.0.1:" + port, "127.0.0.2:" + port, "127.0.0.3:" + port,
                                             "127.0.0.4:" + port, "127.0.0.5:" + port}));

    // What is no range is one line, before anything is sent.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"-g", "192.0.2.9", "192.0.2.1"}, "-g 192.0.2.9 192.0.2.1: the start comes after the end"},
        {{"-g", "2001:db8::9", "2001:db8::1"}, "-g 2001:db8::9 2001:db8::1: the start comes after the end"},
        {{"-g", "192.0.2.1", "2001:db8::1"}, "-g 192.0.2.1 2001:db8::1: the ends are of two families, IPv4 and IPv6"},
        {{"-g", "192.0.2.1:7", "192.0.2.9:8"}, "-g 192.0.2.1:7 192.0.2.9:8: the ends give two ports, 7 and 8"},
        {{"-g", "10.0.0.0", "10.1.0.0"}, "-g 10.0.0.0 10.1.0.0: it holds more than 65536 addresses"},
        {{"-g", "2001:db8::", "2001:db8::1:0"}, "-g 2001:db8:: 2001:db8::1:0: it holds more than 65536 addresses"},
        {{"-g", "192.0.2.1", "example.test"}, "-g 192.0.2.1 example.test: \"example.test\" is not an IP address"},
        {{"-c", "1", "-g", "192.0.2.1"}, "-g 192.0.2.1: missing END (-g PREFIX or -g START END)"},
    };
    const std::int64_t sentBefore = udpDatagramsSent();
    for (const auto& [args, line] : refused) {
        const Result r = ping(args);
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(r.err, "ramblet-ping: " + line + "\n");
    }
    if (ownNetwork) {
        EXPECT_EQ(udpDatagramsSent(), sentBefore);
    }
}

// Two links of the test's own, each with the same link-local addresses at both ends (fe80::1
// here, fe80::2 there), and ramblet answering on both: the address names a host only with its link.
class TwoLinks {
public:
    static std::unique_ptr<TwoLinks> create() {
        auto links = std::unique_ptr<TwoLinks>(new TwoLinks);
        const std::string& peer = links->peer_;
        std::string setup = "ip netns add " + peer;
        for (const char* n : {"0", "1"})
            setup += std::string(" && ip link add a") + n + " type veth peer name b" + n + " && ip link set b" + n +
                     " netns " + peer + " && ip link set a" + n + " up && ip addr add fe80::1/64 dev a" + n + " nodad" +
                     " && ip netns exec " + peer + " ip link set b" + n + " up && ip netns exec " + peer +
                     " ip addr add fe80::2/64 dev b" + n + " nodad";
        if (shell(setup + " >/dev/null 2>&1") != 0) return nullptr;
        links->service_ = std::make_unique<Process>(
            std::vector<std::string>{"ip", "netns", "exec", peer, binaryPath(), "-port", "9596"});
        if (!links->service_->waitForLine("listening", 10s)) return nullptr;
        return links;
    }
    ~TwoLinks() {
        service_.reset();
        shell("ip netns del " + peer_ + " >/dev/null 2>&1");
    }
    // A shell command on this side; its exit status.
    int here(const std::string& command) const { return shell(command + " >/dev/null 2>&1"); }

private:
    TwoLinks() = default;
    std::string peer_ = "ramblet-links-" + std::to_string(::getpid());
    std::unique_ptr<Process> service_;
};

std::unique_ptr<TwoLinks> twoLinks() {
    if (!enterPrivateNetwork()) return nullptr;
    return TwoLinks::create();
}

TEST(FleetAddresses, TheSameLinkLocalAddressOnTwoLinksIsTwoTargets) {
    const auto links = twoLinks();
    if (!links) GTEST_SKIP() << "no network namespaces or veth pairs (needs root and iproute2)";
    const std::string a0 = "[fe80::2%a0]:9596", a1 = "[fe80::2%a1]:9596";
    expectEveryTargetAnswered({"-c", "3", "-i", "5ms", a0, a1}, {{a0, "fe80::2"}, {a1, "fe80::2"}}, "two links");
    expectEveryTargetAnswered({"-c", "4", "-i", "5ms", "--flows", "2", a0, a1}, {{a0, "fe80::2"}, {a1, "fe80::2"}},
                              "two links, two flows");
    expectEveryTargetAnswered({"-c", "4", "-i", "5ms", "--fresh", a1}, {{a1, "fe80::2"}}, "--fresh on a link");

    // Replies are told apart by their link: with every datagram that arrives on a1 dropped,
    // a0's target gets every reply and a1's none, though both come from fe80::2:9596.
    ASSERT_EQ(links->here("ip6tables -A INPUT -i a1 -p udp -j DROP"), 0);
    const Result r = ping({"--json", "-c", "4", "-i", "5ms", "-W", "300ms", "--flows", "2", a0, a1});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const FiguresByTarget figures = figuresOfJson(Json::parse(r.out, nullptr, false));
    ASSERT_EQ(figures.size(), 2u) << r.out;
    EXPECT_EQ(figures.at(a0).received, figures.at(a0).sent) << r.out;
    EXPECT_GT(figures.at(a0).sent, 0) << r.out;
    EXPECT_EQ(figures.at(a1).received, 0) << r.out;
    EXPECT_EQ(jsonCount(r.out, "strays"), 0) << r.out;
}

// Without the link, or with one that holds no link-local address of its own (lo, where the
// kernel refuses the send with "network is unreachable"), or with no such interface: one line
// on the command line, 400 at the endpoint.
TEST(FleetAddresses, ALinkLocalAddressWithoutItsLinkIsRefusedAsAUsageError) {
    const auto links = twoLinks();
    if (!links) GTEST_SKIP() << "no network namespaces or veth pairs (needs root and iproute2)";
    const std::pair<std::string, std::string> cases[] = {
        {"fe80::2", "fe80::2: a link-local address needs its interface: fe80::2%a"},
        {"fe80::2%lo", "fe80::2%lo: lo has no link-local address of its own, so nothing on its link can be reached"},
        {"fe80::2%nosuch0", "fe80::2%nosuch0: nosuch0 is not an interface"},
    };
    const Exporter exporter = startExporter({"--allow", "[fe80::/10]:9596"});
    ASSERT_NE(exporter.port, 0);
    for (const auto& [host, line] : cases) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"-c", "1", host},
                                                     {"-c", "1", "[" + host + "]:9596", "[fe80::2%a0]:9596"},
                                                     {"-c", "1", "--flows", "2", "[" + host + "]:9596"}}) {
            const Result r = ping(args);
            EXPECT_EQ(r.status, 2) << host;
            EXPECT_EQ(r.out, "") << host;
            EXPECT_TRUE(r.err.starts_with("ramblet-ping: " + line)) << r.err;
            EXPECT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
        }
        const std::size_t zone = host.find('%');
        const std::string query = zone == std::string::npos
                                      ? "%5B" + host + "%5D:9596"
                                      : "%5B" + host.substr(0, zone) + "%25" + host.substr(zone + 1) + "%5D:9596";
        const HttpReply reply = httpGet(exporter.port, "/probe?target=" + query + "&flows=2");
        EXPECT_EQ(reply.status, 400) << host << "\n" << reply.body;
        EXPECT_NE(reply.body.find("target: " + line), std::string::npos) << reply.body;
    }
    // With its link, the endpoint probes it there, flows and all.
    const HttpReply reply = httpGet(exporter.port, "/probe?target=%5Bfe80::2%25a1%5D:9596&flows=2&count=4&interval=5ms");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(sampleValue(reply.body, "probe_success"), 1.0) << reply.body;
    const TempDir dir("ramblet-ping-addresses-linklocal");
    if (const auto check = promtoolCheck(reply.body, dir.path())) {
        EXPECT_EQ(check->status, 0) << check->out << check->err << "\n" << reply.body;
    }
}

}  // namespace
}  // namespace ramblet::test
