// SPDX-License-Identifier: MIT
#include "interrupt.hpp"

namespace ramblet {

namespace {

// Written only by onInterrupt. volatile sig_atomic_t is the type a signal handler may store to and
// ordinary code may then read.
volatile sig_atomic_t interruptSeen = 0;
sigset_t whileWaiting;

void onInterrupt(int) { interruptSeen = 1; }

}  // namespace

void catchInterrupt() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    // With an empty mask and sa_flags left zero by the {} initialiser, SA_RESTART is not set. A
    // SIGINT during a blocking call therefore makes that call fail with EINTR.
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::sigprocmask(SIG_BLOCK, &interrupt, &whileWaiting);
    // This is the mask from before blocking, with SIGINT let through. A wait that installs
    // waitingMask() is the only point where SIGINT is delivered.
    sigdelset(&whileWaiting, SIGINT);
}

bool interrupted() { return interruptSeen != 0; }

const sigset_t* waitingMask() { return &whileWaiting; }

}  // namespace ramblet
