// SPDX-License-Identifier: MIT
#include "reloadrequest.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace ramblet {

namespace {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
std::atomic<std::uint64_t> requests = 0;
constexpr std::size_t mostListeners = 4;
std::array<std::atomic<int>, mostListeners> wakeWrites = {-1, -1, -1, -1};

void onReloadRequest(int) {
    const int saved = errno;
    // The bytes first, the count after: a take that empties the descriptor between the two finds
    // the count moved on by its next wake, and no byte is ever left without a request to take.
    const char byte = 1;
    for (const std::atomic<int>& fd : wakeWrites)
        if (const int write = fd.load(); write >= 0) [[maybe_unused]] const ssize_t n = ::write(write, &byte, 1);
    ++requests;
    errno = saved;
}

}  // namespace

void catchReloadRequest() {
    struct sigaction action {};
    action.sa_handler = onReloadRequest;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGHUP, &action, nullptr);
}

ReloadListener listenForReloads() {
    ReloadListener listener;
    listener.taken = requests.load();
    for (std::atomic<int>& slot : wakeWrites) {
        if (slot.load() >= 0) continue;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return listener;
        listener.fd = fds[0];
        slot = fds[1];
        return listener;
    }
    return listener;
}

bool reloadPending(const ReloadListener& listener) { return requests.load() != listener.taken; }

bool takeReload(ReloadListener& listener) {
    // Emptied first, counted after: a request that comes between leaves its byte, and wakes the
    // next wait for nothing rather than being slept through. Emptied to the end, however many
    // requests piled up: bytes left over would wake every wait at once with no request to take,
    // and the prober's loop would spin until the next SIGHUP. Bounded by the most a pipe holds
    // (1 MiB, the system's default pipe-max-size).
    char bytes[4096];
    for (int reads = 0; reads < 256 && ::read(listener.fd, bytes, sizeof bytes) > 0; ++reads) {
    }
    const std::uint64_t now = requests.load();
    const bool came = now != listener.taken;
    listener.taken = now;
    return came;
}

}  // namespace ramblet
