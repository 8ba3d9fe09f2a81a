// SPDX-License-Identifier: MIT
#include "reloadrequest.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace ramblet {

namespace {

static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> reloadAsked = 0;
int wakeRead = -1, wakeWrite = -1;

void onReloadRequest(int) {
    reloadAsked = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
}

}  // namespace

void catchReloadRequest() {
    int fds[2];
    if (wakeRead < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) wakeRead = fds[0], wakeWrite = fds[1];
    struct sigaction action {};
    action.sa_handler = onReloadRequest;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGHUP, &action, nullptr);
}

bool reloadRequested() { return reloadAsked != 0; }

bool takeReloadRequest() {
    if (!reloadAsked) return false;
    reloadAsked = 0;
    char bytes[64];
    for (int reads = 0; reads < 16 && ::read(wakeRead, bytes, sizeof bytes) > 0; ++reads) {
    }
    // A request that came while the pipe was emptied must still wake the next wait.
    if (reloadAsked) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
    }
    return true;
}

int reloadWakeFd() { return wakeRead; }

}  // namespace ramblet
