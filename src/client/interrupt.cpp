// SPDX-License-Identifier: MIT
#include "interrupt.hpp"

namespace ramblet {

namespace {

volatile sig_atomic_t interruptSeen = 0;
sigset_t whileWaiting;

void onInterrupt(int) { interruptSeen = 1; }

}  // namespace

void catchInterrupt() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::sigprocmask(SIG_BLOCK, &interrupt, &whileWaiting);
    sigdelset(&whileWaiting, SIGINT);
}

bool interrupted() {
    // A run that never waits never lets SIGINT through: look for it among the held-back ones.
    if (!interruptSeen) {
        sigset_t pending;
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGINT)) interruptSeen = 1;
    }
    return interruptSeen != 0;
}

const sigset_t* waitingMask() { return &whileWaiting; }

}  // namespace ramblet
