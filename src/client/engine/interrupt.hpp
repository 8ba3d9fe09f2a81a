// SPDX-License-Identifier: MIT
#pragma once

namespace ramblet {

// From here on the first SIGINT (Ctrl-C) asks the run to stop and print its summary; a second
// one ends the process at once with status 130, no summary, whatever it is doing (a write to a
// stdout that nobody reads, say).
void catchInterrupt();

bool interrupted();

// From here on SIGTERM asks the same as Ctrl-C does: the probe endpoint is stopped by it.
void catchTermination();

// From here on SIGQUIT (Ctrl-\) asks for the running figures instead of ending the process.
// Needs catchInterrupt() first: both wake the same descriptor.
void catchFiguresRequest();

// Whether the running figures were asked for since the last call; clears the request and what
// it left on the wake descriptor, so that the next wait sleeps again.
bool takeFiguresRequest();

// A descriptor that turns readable at the first SIGINT, and at each SIGQUIT once caught, to wait
// on beside the socket: a signal that lands between a check and the wait still ends the wait.
int interruptWakeFd();

}  // namespace ramblet
