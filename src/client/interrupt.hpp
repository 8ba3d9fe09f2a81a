// SPDX-License-Identifier: MIT
#pragma once

namespace ramblet {

// From here on the first SIGINT (Ctrl-C) asks the run to stop and print its summary; a second
// one ends the process at once with status 130, no summary, whatever it is doing (a write to a
// stdout that nobody reads, say).
void catchInterrupt();

bool interrupted();

// A descriptor that turns readable at the first SIGINT, to wait on beside the socket: a signal
// that lands between a check of interrupted() and the wait still ends the wait.
int interruptWakeFd();

}  // namespace ramblet
