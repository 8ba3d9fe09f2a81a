// SPDX-License-Identifier: MIT
// ramblet-ping where the network has something to say: a router that rejects, a hop that is too
// narrow or too far, a firewall on the client's own host, and a client too slow for its replies.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "pingrun.hpp"
#include "netlab.hpp"

namespace ramblet::test {
namespace {

// A network of the test's own: the client here, a router, a server; nothing when the system
// does not allow it.
std::unique_ptr<RoutedNetwork> routedNetwork() {
    if (!enterPrivateNetwork()) return nullptr;
    return RoutedNetwork::create();
}

constexpr std::uint16_t servicePort = RoutedNetwork::servicePort;

// What the kernel's own counter says this namespace's UDP socket bound to `port` dropped for want
// of room (the last column of /proc/net/udp), once it has stopped rising.
std::optional<std::int64_t> settledDrops(std::uint16_t port) {
    char local[8];
    std::snprintf(local, sizeof local, ":%04X ", port);
    std::optional<std::int64_t> last;
    for (int reading = 0; reading < 100; ++reading) {
        std::ifstream table("/proc/net/udp");
        std::string line;
        std::optional<std::int64_t> now;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, address, column;
            if (!(fields >> slot >> address) || !(address + " ").ends_with(local)) continue;
            while (fields >> column) {
            }
            now = std::stoll(column);
        }
        if (now && last == now) return now;
        last = now;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

bool waitStopped(pid_t pid) {
    for (int tries = 0; tries < 200; ++tries) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'T') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Replies that arrive while the client cannot take them overflow its socket: the client says how
// many this host dropped, the same figure as the kernel's own counter for its socket.
TEST(PingHostDrops, RepliesThisHostDroppedAreReportedAsItsOwn) {
    for (const bool json : {false, true}) {
        const UdpClient peer(loopback4(0));
        std::vector<std::string> args{pingPath(), "-c", "1", "-s", "8000", "-W", "10s", endpointText(peer.local())};
        if (json) args.insert(args.begin() + 1, "-json");
        Process pinger(args);
        const auto probe = peer.receive(5s);
        ASSERT_TRUE(probe) << "no probe came";
        pinger.signal(SIGSTOP);
        ASSERT_TRUE(waitStopped(pinger.pid()));
        for (int copy = 0; copy < 3000; ++copy) peer.sendTo(probe->from, probe->payload);
        const auto drops = settledDrops(portOf(probe->from));
        pinger.signal(SIGCONT);
        ASSERT_TRUE(drops);
        ASSERT_GT(*drops, 0) << "the client's buffer took every copy";
        const auto status = pinger.waitExit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
        const std::string out = pinger.stdoutText();
        if (json) {
            EXPECT_EQ(jsonCount(out, "dropped_by_host"), *drops) << out;
        } else {
            EXPECT_NE(out.find("\ndropped by this host " + std::to_string(*drops) + "\n"), std::string::npos) << out;
        }
    }
}

// A run that drops nothing says so in JSON, and nothing in text.
TEST(PingHostDrops, NoneDroppedIsZeroInJsonAndUnsaidInText) {
    Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    const Result json = ping({"-json", "-c", "3", "-i", "5ms", target});
    EXPECT_EQ(jsonCount(json.out, "dropped_by_host"), 0) << json.out;
    const Result text = ping({"-c", "3", "-i", "5ms", target});
    EXPECT_EQ(text.out.find("dropped"), std::string::npos) << text.out;
}

// A firewall on this host that rejects each probe: the send fails and the rejection's ICMP
// message names the probe. That is one error and one line per probe, with the message's reason.
TEST(PingLocalFirewall, ARejectionIsOneErrorAndOneLinePerProbe) {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
    if (shell("command -v iptables ip6tables >/dev/null") != 0) GTEST_SKIP() << "iptables is not installed";
    struct Case {
        std::string rule, target, from, words;
    };
    const Case cases[] = {
        {"iptables -A OUTPUT -p udp -d 127.0.0.1 --dport 9596 -j REJECT --reject-with icmp-host-unreachable",
         "127.0.0.1:9596", "127.0.0.1", "Destination Host Unreachable"},
        {"ip6tables -A OUTPUT -p udp -d ::1 --dport 9596 -j REJECT --reject-with icmp6-adm-prohibited", "[::1]:9596",
         "::1", "Destination unreachable: Administratively prohibited"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(shell(c.rule), 0) << c.rule;
        const Result text = ping({"-c", "3", "-i", "10ms", c.target});
        EXPECT_EQ(text.status, 1) << text.err;
        for (int seq = 0; seq < 3; ++seq)
            EXPECT_NE(text.out.find("\nFrom " + c.from + " seq=" + std::to_string(seq) + ": " + c.words + "\n"),
                      std::string::npos)
                << seq << "\n" << text.out;
        EXPECT_EQ(occurrences(text.out, "\nFrom "), 3u) << text.out;
        EXPECT_EQ(occurrences(text.out, "\nTo "), 0u) << text.out;
        const Result json = ping({"-json", "-c", "3", "-i", "10ms", c.target});
        EXPECT_EQ(jsonCount(json.out, "errors"), 3) << json.out;
        EXPECT_EQ(jsonCount(json.out, "transmitted"), 0) << json.out;
    }
}

// Each ICMP error names the host that sent it and says what it said, as ping says it.
TEST(PingRouted, AnErrorNamesItsSenderAndItsReason) {
    if (shell("command -v iptables ip6tables >/dev/null") != 0) GTEST_SKIP() << "iptables is not installed";
    const std::string router4 = RoutedNetwork::router4, router6 = RoutedNetwork::router6;
    const std::string server4 = RoutedNetwork::server4, server6 = RoutedNetwork::server6;
    struct Case {
        std::string what;
        std::string inRouter, inServer, here;  // what each end does to provoke it
        std::string target, from, words;
    };
    const Case cases[] = {
        {"filtered", "iptables -A FORWARD -p udp -j REJECT --reject-with icmp-admin-prohibited", "", "",
         server4 + ":9596", router4, "Packet filtered"},
        {"filtered", "ip6tables -A FORWARD -p udp -j REJECT --reject-with icmp6-adm-prohibited", "", "",
         "[" + server6 + "]:9596", router6, "Destination unreachable: Administratively prohibited"},
        {"host unreachable", "iptables -A FORWARD -p udp -j REJECT --reject-with icmp-host-unreachable", "", "",
         server4 + ":9596", router4, "Destination Host Unreachable"},
        {"address unreachable", "ip6tables -A FORWARD -p udp -j REJECT --reject-with icmp6-addr-unreachable", "", "",
         "[" + server6 + "]:9596", router6, "Destination unreachable: Address unreachable"},
        {"nothing bound", "", "sysctl -qw net.ipv4.icmp_ratelimit=0", "", server4 + ":9596", server4,
         "Destination Port Unreachable"},
        {"nothing bound", "", "sysctl -qw net.ipv6.icmp.ratelimit=0", "", "[" + server6 + "]:9596", server6,
         "Destination unreachable: Port unreachable"},
        {"one hop", "", "", "sysctl -qw net.ipv4.ip_default_ttl=1", server4 + ":9596", router4, "Time to live exceeded"},
        {"one hop", "", "", "sysctl -qw net.ipv6.conf.all.hop_limit=1 net.ipv6.conf.c0.hop_limit=1",
         "[" + server6 + "]:9596", router6, "Time exceeded: Hop limit"},
    };
    for (const Case& c : cases) {
        const auto net = routedNetwork();
        if (!net) GTEST_SKIP() << "no routed test network (needs root, ip and nsenter)";
        if (!c.inRouter.empty()) {
            ASSERT_EQ(net->inRouter(c.inRouter), 0) << c.inRouter;
        }
        if (!c.inServer.empty()) {
            ASSERT_EQ(net->inServer(c.inServer), 0) << c.inServer;
        }
        if (!c.here.empty()) {
            ASSERT_EQ(shell(c.here), 0) << c.here;
        }
        const Result r = ping({"-c", "3", "-i", "20ms", "-W", "300ms", c.target});
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        for (int seq = 0; seq < 3; ++seq)
            EXPECT_NE(r.out.find("\nFrom " + c.from + " seq=" + std::to_string(seq) + ": " + c.words + "\n"),
                      std::string::npos)
                << c.what << " " << c.target << " seq=" << seq << "\n" << r.out;
        EXPECT_EQ(occurrences(r.out, "\nFrom "), 3u) << c.what << "\n" << r.out;
    }
}

// A hop narrower than the client's link: the first probe too large for it is reported by the
// router with the hop's MTU; the kernel learns it and fragments the next ones, which come back.
TEST(PingRouted, ANarrowHopSaysHowNarrow) {
    struct Case {
        std::string target, size, from, words;
    };
    const Case cases[] = {
        {std::string(RoutedNetwork::server4), "1450", RoutedNetwork::router4, "Frag needed and DF set (mtu = 1400)"},
        {"[" + std::string(RoutedNetwork::server6) + "]", "1400", RoutedNetwork::router6, "Packet too big: mtu=1400"},
    };
    for (const Case& c : cases) {
        const auto net = routedNetwork();
        if (!net) GTEST_SKIP() << "no routed test network (needs root, ip and nsenter)";
        ASSERT_EQ(net->inRouter("ip link set r1 mtu 1400"), 0);
        ASSERT_EQ(net->inServer("ip link set s0 mtu 1400"), 0);
        const auto service = net->startService();
        const std::string target = c.target + ":" + std::to_string(servicePort);
        const Result r = ping({"-c", "3", "-i", "50ms", "-W", "500ms", "-s", c.size, target});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\nFrom " + c.from + " seq=0: " + c.words + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(occurrences(r.out, "\nFrom "), 1u) << r.out;
        for (const std::string seq : {"1", "2"})
            EXPECT_NE(r.out.find("\n" + c.size + " bytes from " + target + ": seq=" + seq + " time="), std::string::npos)
                << seq << "\n" << r.out;
    }
}

// The payload search names the path's MTU as the path's and the interface's as the interface's.
TEST(PingRouted, TheSearchTellsThePathFromTheInterface) {
    struct Case {
        std::string target, finding;
    };
    const Case cases[] = {
        {RoutedNetwork::server4, "1372 bytes (1400-byte IPv4 packets), limited by the path (path MTU 1400, the local interface takes 1500)\n"},
        {"[" + std::string(RoutedNetwork::server6) + "]",
         "1352 bytes (1400-byte IPv6 packets), limited by the path (path MTU 1400, the local interface takes 1500)\n"},
    };
    for (const Case& c : cases) {
        const auto net = routedNetwork();
        if (!net) GTEST_SKIP() << "no routed test network (needs root, ip and nsenter)";
        ASSERT_EQ(net->inRouter("ip link set r1 mtu 1400"), 0);
        ASSERT_EQ(net->inServer("ip link set s0 mtu 1400"), 0);
        const auto service = net->startService();
        const Result r = ping({"-mtu", "-W", "300ms", c.target + ":" + std::to_string(servicePort)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\nlargest payload: " + c.finding), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace ramblet::test
