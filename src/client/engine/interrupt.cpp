// SPDX-License-Identifier: MIT
#include "interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace ramblet {

namespace {

constexpr int exitInterrupted = 128 + SIGINT;

// Atomic, not only sig_atomic_t: the probe endpoint's threads read them while a handler writes.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> interruptSeen = 0;
std::atomic<int> figuresAsked = 0;
int wakeRead = -1, wakeWrite = -1;

void wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
}

void onInterrupt(int) {
    if (interruptSeen) ::_exit(exitInterrupted);
    interruptSeen = 1;
    wake();
}

void onFiguresRequest(int) {
    figuresAsked = 1;
    wake();
}

void catchSignal(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
}

}  // namespace

void catchInterrupt() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) wakeRead = fds[0], wakeWrite = fds[1];
    catchSignal(SIGINT, onInterrupt);
}

bool interrupted() { return interruptSeen != 0; }

void catchTermination() { catchSignal(SIGTERM, onInterrupt); }

void catchFiguresRequest() { catchSignal(SIGQUIT, onFiguresRequest); }

bool takeFiguresRequest() {
    if (!figuresAsked) return false;
    figuresAsked = 0;
    // A byte of Ctrl-C's may go too: every wait looks at interrupted() before it sleeps.
    if (!interruptSeen) {
        char bytes[64];
        for (int reads = 0; reads < 16 && ::read(wakeRead, bytes, sizeof bytes) > 0; ++reads) {
        }
    }
    // A request that came while the pipe was emptied must still wake the next wait.
    if (figuresAsked) wake();
    return true;
}

int interruptWakeFd() { return wakeRead; }

}  // namespace ramblet
