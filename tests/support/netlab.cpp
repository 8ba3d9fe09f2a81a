// SPDX-License-Identifier: MIT
#include "netlab.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ramblet::test {

namespace {

// Wraps a command so that it runs in the network namespace of the holder's process: nsenter joins
// only that process's network namespace (-n), and sh -c runs the command there. The command is
// placed between single quotes, so the commands passed in here quote with double quotes and never
// contain a single quote, which would end the quoting early.
std::string in(const Process& holder, const std::string& command) {
    return "nsenter -t " + std::to_string(holder.pid()) + " -n sh -c '" + command + "'";
}

}  // namespace

// Returns nullptr when nsenter, unshare or ip is missing, or when any setup step fails. Two
// processes each unshare a new network namespace and sleep in it, and that sleep keeps the
// router's and the server's namespaces alive for as long as their Process objects live. One
// chained shell command then wires the client to r0 and s0 to r1 through two veth pairs.
std::unique_ptr<RoutedNetwork> RoutedNetwork::create() {
    if (shell("command -v nsenter unshare ip >/dev/null") != 0) return nullptr;
    auto net = std::unique_ptr<RoutedNetwork>(new RoutedNetwork);
    net->router_ = std::make_unique<Process>(std::vector<std::string>{"unshare", "-n", "sleep", "600"});
    net->server_ = std::make_unique<Process>(std::vector<std::string>{"unshare", "-n", "sleep", "600"});
    const std::string router = std::to_string(net->router_->pid());
    const std::string server = std::to_string(net->server_->pid());
    // The namespaces exist once unshare has turned into sleep.
    for (int tries = 0; tries < 200; ++tries) {
        // Compares the /proc/PID/ns/net link of each holder with this shell's own; the test
        // succeeds only when both differ, that is, after unshare has exec'd sleep in its new
        // namespace.
        if (shell("[ \"$(readlink /proc/" + router + "/ns/net)\" != \"$(readlink /proc/self/ns/net)\" ] && "
                  "[ \"$(readlink /proc/" + server + "/ns/net)\" != \"$(readlink /proc/self/ns/net)\" ]") == 0)
            break;
        std::this_thread::sleep_for(10ms);
    }
    // No duplicate address detection, so that link-local addresses (which neighbour discovery
    // speaks from) serve at once rather than a second later.
    const std::string noDad = "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0";
    // Fixed link addresses and neighbour entries: no neighbour discovery, whose first answer over
    // IPv6 can take a second, stands between a test and its first datagram.
    const std::string c0 = "02:81:00:00:01:01", r0 = "02:81:00:00:01:02", r1 = "02:81:00:00:02:01", s0 = "02:81:00:00:02:02";
    // The steps are joined with &&, so the first one that fails stops the rest. The second veth
    // pair is created with s0 placed straight into the server and r1 into the router, so neither
    // end stays in the test's namespace. Each side gets permanent neighbour entries for the other
    // side's fixed link address.
    const std::string setup =
        noDad + " && " + in(*net->router_, noDad) + " && " + in(*net->server_, noDad) + " && "
        "ip link add c0 address " + c0 + " type veth peer name r0 address " + r0 + " netns " + router + " && "
        "ip link add s0 address " + s0 + " netns " + server + " type veth peer name r1 address " + r1 + " netns " + router + " && "
        "ip addr add 10.81.1.1/24 dev c0 && ip addr add fd81:1::1/64 dev c0 nodad && ip link set c0 up && "
        "ip neigh replace 10.81.1.2 lladdr " + r0 + " dev c0 nud permanent && "
        "ip neigh replace fd81:1::2 lladdr " + r0 + " dev c0 nud permanent && "
        "ip route add default via 10.81.1.2 && ip -6 route add default via fd81:1::2 && " +
        in(*net->router_,
           "ip link set lo up && "
           "ip addr add 10.81.1.2/24 dev r0 && ip addr add fd81:1::2/64 dev r0 nodad && ip link set r0 up && "
           "ip addr add 10.81.2.1/24 dev r1 && ip addr add fd81:2::1/64 dev r1 nodad && ip link set r1 up && "
           "ip neigh replace 10.81.1.1 lladdr " + c0 + " dev r0 nud permanent && "
           "ip neigh replace fd81:1::1 lladdr " + c0 + " dev r0 nud permanent && "
           "ip neigh replace 10.81.2.2 lladdr " + s0 + " dev r1 nud permanent && "
           "ip neigh replace fd81:2::2 lladdr " + s0 + " dev r1 nud permanent && "
           "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 && "
           // Every error a test provokes is sent, not only one a second.
           "sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0") +
        " && " +
        in(*net->server_,
           "ip link set lo up && ip addr add 10.81.2.2/24 dev s0 && ip addr add fd81:2::2/64 dev s0 nodad && "
           "ip link set s0 up && "
           "ip neigh replace 10.81.2.1 lladdr " + r1 + " dev s0 nud permanent && "
           "ip neigh replace fd81:2::1 lladdr " + r1 + " dev s0 nud permanent && "
           "ip route add default via 10.81.2.1 && ip -6 route add default via fd81:2::1");
    // When setup fails, net goes out of scope here, and destroying it kills both sleeping holders
    // and their namespaces.
    if (shell(setup) != 0) return nullptr;
    return net;
}

// The exit status of the command, run inside that namespace through in().
int RoutedNetwork::inRouter(const std::string& command) const { return shell(in(*router_, command)); }
int RoutedNetwork::inServer(const std::string& command) const { return shell(in(*server_, command)); }

int RoutedNetwork::addServerAddress(const std::string& address) const {
    const bool v6 = address.find(':') != std::string::npos;
    const int added = inServer("ip addr add " + address + (v6 ? "/64 dev s0 nodad" : "/24 dev s0"));
    if (added != 0) return added;
    // The server's link address, fixed as create() fixes it: no neighbour discovery to wait for.
    return inRouter("ip neigh replace " + address + " lladdr 02:81:00:00:02:02 dev r1 nud permanent");
}

// An argv prefix that enters the server's network namespace by its holder's PID; startService()
// passes it as SpawnOptions::wrapper.
std::vector<std::string> RoutedNetwork::onServer() const {
    return {"nsenter", "-t", std::to_string(server_->pid()), "-n"};
}

// Serves on the fixed servicePort, which is possible because the server's namespace holds nothing
// else. It waits for the start line for waitForLine's default timeout of 5s. On timeout it records
// a non-fatal gtest failure and still returns the process, so callers always get a pointer.
std::unique_ptr<Process> RoutedNetwork::startService() const {
    SpawnOptions options;
    options.wrapper = onServer();
    auto service = std::make_unique<Process>(std::vector<std::string>{binaryPath(), "-port=" + std::to_string(servicePort)},
                                             options);
    if (!service->waitForLine("started successfully")) ADD_FAILURE() << "ramblet did not start on the server";
    return service;
}

}  // namespace ramblet::test
