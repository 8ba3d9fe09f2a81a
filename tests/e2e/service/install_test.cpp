// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.hpp"

namespace ramblet::test {
namespace {

#ifdef RAMBLET_BUILD_DIR
// Installs with DESTDIR into a temporary root and prefix /usr, so the binary sits at
// <root>/usr/sbin/ramblet. With -port=0 the kernel picks the port, which boundPort() reads back
// from the output.
TEST(Installed, TheInstalledBinaryStartsAndEchoes) {
    const TempDir root("ramblet-install");
    const std::string& dir = root.path();
    ASSERT_EQ(shell("DESTDIR=" + dir + " '" RAMBLET_CMAKE "' --install '" RAMBLET_BUILD_DIR "' --prefix /usr >/dev/null"), 0);
    {
        Process service({dir + "/usr/sbin/ramblet", "-port=0"});
        ASSERT_TRUE(service.waitForLine("ramblet started successfully"));
        const auto port = service.boundPort();
        ASSERT_TRUE(port);
        UdpClient client(AF_INET6);
        client.sendTo(loopback6(*port), "installed");
        const auto reply = client.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, "installed");
    }
}
#endif

}  // namespace
}  // namespace ramblet::test
