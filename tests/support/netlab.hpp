// SPDX-License-Identifier: MIT
#pragma once
// A routed network of a test's own: the test's namespace is the client, and a router stands
// between it and a server, each in a namespace that a sleeping process holds open, so that
// errors come from a host that is neither end.
//
//   client  10.81.1.1/24  fd81:1::1/64  (c0)
//   router  10.81.1.2     fd81:1::2     (r0)   10.81.2.1  fd81:2::1  (r1)
//   server  10.81.2.2/24  fd81:2::2/64  (s0)
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace ramblet::test {

class RoutedNetwork {
public:
    static constexpr const char* client4 = "10.81.1.1";
    static constexpr const char* router4 = "10.81.1.2";
    static constexpr const char* server4 = "10.81.2.2";
    static constexpr const char* client6 = "fd81:1::1";
    static constexpr const char* router6 = "fd81:1::2";
    static constexpr const char* server6 = "fd81:2::2";

    // Builds it from a private network namespace (enterPrivateNetwork() first); nothing when the
    // tools or the privilege are missing.
    static std::unique_ptr<RoutedNetwork> create();

    // A shell command run in the router's or the server's namespace; its exit status.
    int inRouter(const std::string& command) const;
    int inServer(const std::string& command) const;

    // Gives the server one more address of its networks (10.81.2.x, fd81:2::x), which the router
    // reaches as it reaches the first; the exit status.
    int addServerAddress(const std::string& address) const;

    // What to run a program under so that it runs on the server.
    std::vector<std::string> onServer() const;

    // The port ramblet serves on the server: the namespaces are the test's own, so no one else's.
    static constexpr std::uint16_t servicePort = 9596;
    // ramblet on the server, on servicePort, once it has started (a test failure if it does not).
    std::unique_ptr<Process> startService() const;

private:
    std::unique_ptr<Process> router_, server_;
};

}  // namespace ramblet::test
