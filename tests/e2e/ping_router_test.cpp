// SPDX-License-Identifier: MIT
// ramblet-ping where the network has something to say: a hop narrower than the client's link.
#include <gtest/gtest.h>


#include "harness.hpp"
#include "netlab.hpp"

namespace ramblet::test {
namespace {

std::string pingPath() { return RAMBLET_PING_BINARY; }

Result ping(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) {
    args.insert(args.begin(), pingPath());
    return runToExit(args, {}, timeout);
}

// A network of the test's own: the client here, a router, a server; nothing when the system
// does not allow it.
std::unique_ptr<RoutedNetwork> routedNetwork() {
    if (!enterPrivateNetwork()) return nullptr;
    return RoutedNetwork::create();
}

// ramblet on the server of `net`, on servicePort (the namespace is the test's own), once it has
// started.
constexpr std::uint16_t servicePort = 9596;
std::unique_ptr<Process> serviceOn(const RoutedNetwork& net) {
    SpawnOptions options;
    options.wrapper = net.onServer();
    auto service = std::make_unique<Process>(std::vector<std::string>{binaryPath(), "-port=" + std::to_string(servicePort)}, options);
    if (!service->waitForLine("started successfully")) ADD_FAILURE() << "ramblet did not start on the server";
    return service;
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
        const auto service = serviceOn(*net);
        const Result r = ping({"-mtu", "-W", "300ms", c.target + ":" + std::to_string(servicePort)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\nlargest payload: " + c.finding), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace ramblet::test
