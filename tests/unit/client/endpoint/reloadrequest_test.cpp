// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "reloadrequest.hpp"

namespace ramblet {
namespace {

bool readable(int fd) {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN);
}

// Two readers (the modules' watcher and the prober) each hear every SIGHUP, whoever takes it
// first; a take leaves the reader's descriptor asleep however many requests piled up before it,
// more than one read's worth included, so that its next wait sleeps rather than spins.
TEST(ReloadRequest, EveryListenerHearsEachRequestAndATakeLeavesItAsleep) {
    catchReloadRequest();
    ReloadListener modules = listenForReloads();
    ReloadListener prober = listenForReloads();
    ASSERT_GE(modules.fd, 0);
    ASSERT_GE(prober.fd, 0);
    EXPECT_FALSE(reloadPending(modules));
    EXPECT_FALSE(readable(modules.fd));

    ASSERT_EQ(::raise(SIGHUP), 0);  // the handler runs before raise returns
    for (const ReloadListener* listener : {&modules, &prober}) {
        EXPECT_TRUE(reloadPending(*listener));
        EXPECT_TRUE(readable(listener->fd));
    }
    EXPECT_TRUE(takeReload(modules));
    EXPECT_FALSE(reloadPending(modules));
    EXPECT_FALSE(readable(modules.fd));
    EXPECT_TRUE(reloadPending(prober)) << "the other reader's request was taken from it";
    EXPECT_TRUE(takeReload(prober));
    EXPECT_FALSE(takeReload(prober)) << "one request taken twice";

    // Requests that come while a reader is busy reloading: a byte each.
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_TRUE(takeReload(prober));
    EXPECT_FALSE(readable(prober.fd)) << "bytes left over wake every wait at once, with no request to take";
    EXPECT_FALSE(reloadPending(prober));
    EXPECT_TRUE(takeReload(modules));
    EXPECT_FALSE(readable(modules.fd));
}

}  // namespace
}  // namespace ramblet
