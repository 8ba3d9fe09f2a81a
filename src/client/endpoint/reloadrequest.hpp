// SPDX-License-Identifier: MIT
#pragma once

namespace ramblet {

// From here on SIGHUP asks the prober to read its targets again instead of ending the process.
void catchReloadRequest();

// Whether a new reading was asked for and not yet taken.
bool reloadRequested();

// Whether one was asked for since the last call; clears the request and what it left on the
// wake descriptor, so that the next wait sleeps again.
bool takeReloadRequest();

// A descriptor that turns readable at each SIGHUP once caught, to wait on beside the probes'
// sockets.
int reloadWakeFd();

}  // namespace ramblet
