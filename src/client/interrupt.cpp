// SPDX-License-Identifier: MIT
#include "interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace ramblet {

namespace {

constexpr int exitInterrupted = 128 + SIGINT;

volatile sig_atomic_t interruptSeen = 0;
int wakeRead = -1, wakeWrite = -1;

// The first SIGINT sets the flag and writes one byte that ends any wait on interruptWakeFd(); a
// second exits at once, running no destructors.
void onInterrupt(int) {
    if (interruptSeen) ::_exit(exitInterrupted);
    interruptSeen = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
}

}  // namespace

void catchInterrupt() {
    int fds[2];
    // O_NONBLOCK keeps the handler's write from blocking on a full pipe; if pipe2 fails both
    // descriptors stay -1, and poll ignores a negative descriptor.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) wakeRead = fds[0], wakeWrite = fds[1];
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
}

bool interrupted() { return interruptSeen != 0; }

int interruptWakeFd() { return wakeRead; }

}  // namespace ramblet
