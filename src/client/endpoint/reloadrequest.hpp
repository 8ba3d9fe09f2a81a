// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

namespace ramblet {

// From here on SIGHUP asks for what the endpoint read at its start (its modules, a prober's
// targets) to be read again, instead of ending the process.
void catchReloadRequest();

// One reader of the requests: each has a descriptor of its own that turns readable at every
// SIGHUP, so that the modules and the prober both hear every request, whoever takes it first.
struct ReloadListener {
    int fd = -1;  // none when no more listeners can be had
    std::uint64_t taken = 0;
};

// A new listener, from catchReloadRequest()'s on; requests before it are not its own. At most a
// few per process (the endpoint needs two).
ReloadListener listenForReloads();

// Whether a request came that `listener` has not taken.
bool reloadPending(const ReloadListener& listener);

// Whether one came since the last call; takes them all, and empties the descriptor so that the
// next wait sleeps again.
bool takeReload(ReloadListener& listener);

}  // namespace ramblet
