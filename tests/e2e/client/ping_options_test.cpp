// SPDX-License-Identifier: MIT
// ramblet-ping's socket options seen where they matter: on the wire (the source, the hop limit,
// the mark, the interface the probes leave by), in the replies' marks, and in the one line that
// says which option the system refused.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.hpp"
#include "markreader.hpp"
#include "netlab.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

// -I ADDRESS, --source-port, -t and -Q as the peer sees them, over both families and in the
// forms ping users type.
TEST(PingOptions, ProbesCarryTheSourceTheHopLimitAndTheMarkAsked) {
    struct Case {
        Endpoint peer;
        std::string source;
        std::vector<std::string> marks;  // -t 7 and -Q 0xb8, as typed
    };
    const Case cases[] = {
        {loopback4(0), "127.0.0.2", {"-t7", "-Q0xb8"}},
        {loopback4(0), "127.0.0.2", {"--ttl=7", "--tos", "184"}},
        {loopback6(0), "::1", {"-t", "7", "-Q", "0xB8"}},
    };
    for (const Case& c : cases) {
        const MarkReader peer(c.peer);
        const std::uint16_t port = freePort();
        std::vector<std::string> args{"-c", "2", "-i", "10ms", "-W", "100ms", "-I", c.source, "--source-port", std::to_string(port)};
        args.insert(args.end(), c.marks.begin(), c.marks.end());
        args.push_back(endpointText(peer.local()));
        const Result r = ping(args);
        EXPECT_EQ(r.status, 1) << r.err;  // no one answers
        EXPECT_EQ(r.err, "");
        for (int probe = 0; probe < 2; ++probe) {
            const auto got = peer.next();
            ASSERT_TRUE(got) << "probe " << probe << " did not arrive\n" << r.out;
            EXPECT_EQ(endpointText(got->from), hostPortText(c.source, port));
            EXPECT_EQ(got->hops, 7);
            EXPECT_EQ(got->mark, 0xb8);
        }
    }
}

// Without the options the kernel chooses: the default hop limit, no mark.
TEST(PingOptions, WithoutThemProbesLeaveAsTheKernelSends) {
    const MarkReader peer(loopback4(0));
    const Result r = ping({"-c", "1", "-W", "50ms", endpointText(peer.local())});
    EXPECT_EQ(r.status, 1) << r.err;
    const auto got = peer.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->mark, 0);
    std::ifstream defaultTtl("/proc/sys/net/ipv4/ip_default_ttl");
    int ttl = 0;
    ASSERT_TRUE(defaultTtl >> ttl);
    EXPECT_EQ(got->hops, ttl);
}

// Packets the interface has sent so far, from this namespace's /proc/net/dev.
std::optional<std::int64_t> sentBy(const std::string& interface) {
    std::ifstream table("/proc/net/dev");
    std::string line;
    while (std::getline(table, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != interface) continue;
        std::istringstream fields(line.substr(colon + 1));
        std::int64_t value = 0;
        for (int column = 0; column < 10 && fields >> value; ++column) {
        }
        return value;  // the tenth column: packets sent
    }
    return std::nullopt;
}

// -I INTERFACE: of two routes to the target, the probes take the one through the interface asked,
// whatever the routing table prefers.
TEST(PingOptions, ProbesLeaveByTheInterfaceAsked) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
    // Two links (veth pairs whose far ends go nowhere), without IPv6 and with the target's
    // neighbour entry fixed, so that nothing but the probes leaves by them; d0's route is preferred.
    std::string setup = "true";
    for (const std::string link : {"d0", "d1"})
        setup += " && ip link add " + link + " type veth peer name " + link + "p && sysctl -qw net.ipv6.conf." + link +
                 ".disable_ipv6=1 net.ipv6.conf." + link + "p.disable_ipv6=1 && ip link set " + link + "p up && ip link set " +
                 link + " up";
    setup += " && ip addr add 10.70.0.1/24 dev d0 && ip addr add 10.71.0.1/24 dev d1"
             " && ip route add 10.77.0.0/24 dev d0 metric 10 && ip route add 10.77.0.0/24 dev d1 metric 20"
             " && ip neigh add 10.77.0.9 lladdr 02:00:00:00:00:09 dev d0 nud permanent"
             " && ip neigh add 10.77.0.9 lladdr 02:00:00:00:00:09 dev d1 nud permanent";
    if (shell(setup) != 0) GTEST_SKIP() << "cannot make veth links";
    struct Case {
        std::vector<std::string> choice;
        std::string by, notBy;
    };
    const Case cases[] = {{{}, "d0", "d1"}, {{"-I", "d1"}, "d1", "d0"}, {{"-Id0"}, "d0", "d1"}};
    for (const Case& c : cases) {
        const auto before = sentBy(c.by), otherBefore = sentBy(c.notBy);
        ASSERT_TRUE(before && otherBefore);
        std::vector<std::string> args{"-c", "3", "-i", "10ms", "-W", "20ms"};
        args.insert(args.end(), c.choice.begin(), c.choice.end());
        args.push_back("10.77.0.9");
        const Result r = ping(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(*sentBy(c.by) - *before, 3) << c.by;
        EXPECT_EQ(*sentBy(c.notBy), *otherBefore) << c.notBy;
    }
}

// -t counts hops: through a router, one hop ends at the router, two reach the server.
TEST(PingOptions, TheHopLimitReachesAsFarAsAsked) {
    struct Case {
        std::string target, router, expired;
    };
    const Case cases[] = {
        {std::string(RoutedNetwork::server4) + ":9596", RoutedNetwork::router4, "Time to live exceeded"},
        {"[" + std::string(RoutedNetwork::server6) + "]:9596", RoutedNetwork::router6, "Time exceeded: Hop limit"},
    };
    for (const Case& c : cases) {
        if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
        const auto net = RoutedNetwork::create();
        if (!net) GTEST_SKIP() << "no routed test network (needs root, ip and nsenter)";
        SpawnOptions onServer;
        onServer.wrapper = net->onServer();
        Process service({binaryPath(), "-port=9596"}, onServer);
        ASSERT_TRUE(service.waitForLine("started successfully"));

        const Result one = ping({"-c", "2", "-i", "20ms", "-W", "300ms", "-t", "1", c.target});
        EXPECT_EQ(one.status, 1) << one.err;
        for (const std::string seq : {"0", "1"})
            EXPECT_NE(one.out.find("\nFrom " + c.router + " seq=" + seq + ": " + c.expired + "\n"), std::string::npos)
                << one.out;
        const Result two = ping({"-c", "2", "-i", "20ms", "-W", "300ms", "-t2", c.target});
        EXPECT_EQ(two.status, 0) << two.err << two.out;
        EXPECT_EQ(occurrences(two.out, " bytes from " + c.target + ": seq="), 2u) << two.out;
    }
}

// A setup the system refuses ends the run before any probe, with one line naming the option.
TEST(PingOptions, ARefusedSetupIsOneLineNamingTheOptionAndStatusTwo) {
    const MarkReader peer(loopback4(0));
    const std::string target = endpointText(peer.local());
    const UdpClient holder(loopback4(0));
    const std::string taken = std::to_string(portOf(holder.local()));
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-I", "nosuch0"}, "cannot send through interface nosuch0 (-I): no such device"},
        {{"-I", "192.0.2.7"}, "cannot bind to 192.0.2.7 (-I): cannot assign requested address"},
        {{"--source-port", taken}, "cannot bind to port " + taken + " (--source-port): address already in use"},
        {{"-I", "127.0.0.1", "--source-port", taken},
         "cannot bind to 127.0.0.1:" + taken + " (-I, --source-port): address already in use"},
    };
    for (const auto& [options, line] : cases) {
        std::vector<std::string> args{"-c", "1", "-W", "50ms"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(target);
        const Result r = ping(args);
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_EQ(r.err, "ramblet-ping: " + line + "\n");
        EXPECT_EQ(r.out, "") << line;
        EXPECT_FALSE(peer.next(0ms)) << "a probe left: " << line;
    }
}

// A source port below 1024 is warned of, and used: and indeed the echo service does not answer it,
// while it answers the same run from a port above.
TEST(PingOptions, ASourcePortBelow1024IsWarnedOfAndUsed) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
    const std::string warning =
        "ramblet-ping: warning: source port 999 is below 1024, and echo services do not answer ports below 1024\n";
    const MarkReader peer(loopback4(0));
    const Result seen = ping({"-c", "1", "-W", "50ms", "--source-port", "999", endpointText(peer.local())});
    EXPECT_EQ(seen.err, warning);
    const auto got = peer.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(portOf(got->from), 999);

    const Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    const Result low = ping({"-c", "2", "-i", "20ms", "-W", "200ms", "--source-port=999", target});
    EXPECT_EQ(low.err, warning);
    EXPECT_EQ(low.status, 1) << low.out;
    const Result high = ping({"-c", "2", "-i", "20ms", "-W", "200ms", "--source-port=1024", target});
    EXPECT_EQ(high.err, "");
    EXPECT_EQ(high.status, 0) << high.out;
}

// Each reply line shows the DSCP/ECN byte it arrived with when that differs from what its probe
// carried: a firewall rule that remarks the replies on their way back, or an echo that sends with
// the kernel's default marking (0) while the probes carry -Q's.
TEST(PingReplyMarks, ALineShowsTheMarkWhenItDiffersFromTheProbes) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
    if (shell("command -v iptables ip6tables >/dev/null") != 0) GTEST_SKIP() << "iptables is not installed";
    const Service service = startService();
    const std::string port = std::to_string(service.port);
    const std::string remark = "-t mangle -A OUTPUT -p udp --sport " + port + " -j DSCP --set-dscp 0x2e";  // 0xb8
    struct Case {
        std::string firewall;  // iptables or ip6tables, with the rule, or nothing
        std::string target;
        std::vector<std::string> options;
        std::string note;     // what each reply line ends with; empty: no note
        std::string arrived;  // the byte every reply arrived with, as the summary and JSON count it
    };
    const std::string v4 = "127.0.0.1:" + port, v6 = "[::1]:" + port;
    const Case cases[] = {
        {"", v4, {}, "", "0x00"},
        {"", v4, {"-Q", "0x10"}, " (tos 0x00)", "0x00"},
        {"", v6, {"-Q", "0x11"}, " (tos 0x00)", "0x00"},
        {"iptables", v4, {}, " (tos 0xb8)", "0xb8"},
        {"iptables", v4, {"-Q0xb8"}, "", "0xb8"},
        {"iptables", v4, {"-Q", "0xb9"}, " (tos 0xb8)", "0xb8"},  // the ECN bits of the probe are not the reply's
        {"ip6tables", v6, {}, " (tos 0xb8)", "0xb8"},
        {"ip6tables", v6, {"--tos=184"}, "", "0xb8"},
    };
    for (const Case& c : cases) {
        if (!c.firewall.empty() && shell(c.firewall + " " + remark) != 0) GTEST_SKIP() << "no DSCP target in " << c.firewall;
        std::vector<std::string> args{"-c", "3", "-i", "10ms", "-W", "500ms"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.target);
        const Result r = ping(args);
        args.insert(args.begin(), "--json");
        const Result json = ping(args);
        if (!c.firewall.empty()) shell(c.firewall + " -t mangle -F OUTPUT");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\nreply marks: " + c.arrived + " x3\n"), std::string::npos) << r.out;
        EXPECT_NE(json.out.find("\"reply_marks\":{\"" + c.arrived + "\":3}"), std::string::npos) << json.out;
        const std::regex replyLine(R"(\d+ bytes from .*: seq=\d+ time=[\d.]+ ms(.*))");
        int lines = 0;
        std::istringstream out(r.out);
        for (std::string line; std::getline(out, line);) {
            std::smatch match;
            if (!std::regex_match(line, match, replyLine)) continue;
            ++lines;
            EXPECT_EQ(match[1].str(), c.note) << c.firewall << " " << c.target << ": " << line;
        }
        EXPECT_EQ(lines, 3) << r.out;
    }
}

}  // namespace
}  // namespace ramblet::test
