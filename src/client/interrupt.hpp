// SPDX-License-Identifier: MIT
#pragma once
#include <signal.h>

namespace ramblet {

// From here on SIGINT is held back except while waitForInput() waits, so that Ctrl-C ends a
// wait at once and is never lost between a check and the next wait.
void catchInterrupt();

bool interrupted();

// The signal mask to wait with: the one from before catchInterrupt(), SIGINT let through.
const sigset_t* waitingMask();

}  // namespace ramblet
