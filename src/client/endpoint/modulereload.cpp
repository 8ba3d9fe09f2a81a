// SPDX-License-Identifier: MIT
#include "modulereload.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "interrupt.hpp"
#include "quote.hpp"

namespace ramblet {

namespace {

int reloadRead = -1, reloadWrite = -1;

void onReloadRequest(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(reloadWrite, &byte, 1);
    errno = saved;
}

// Empties the pipe: requests that came together are one reading of the file.
void takeReloadRequests() {
    char bytes[64];
    for (int reads = 0; reads < 16 && ::read(reloadRead, bytes, sizeof bytes) > 0; ++reads) {
    }
}

void reload(ModuleStore& store, const std::optional<std::string>& path, const std::function<void(const std::string&)>& say) {
    if (!path) return say("SIGHUP: no --config file to read again; the module default stays");
    auto config = readModuleConfig(*path);
    if (!config) return say(config.error() + "; the modules in use stay");
    const std::string told = "read " + printableHost(*path) + " again: " + configText(*config);
    replaceModules(store, std::move(*config));
    say(told);
}

}  // namespace

std::shared_ptr<const ModuleConfig> modulesNow(ModuleStore& store) {
    const std::lock_guard lock(store.mutex);
    return store.current;
}

void replaceModules(ModuleStore& store, ModuleConfig config) {
    auto replacement = std::make_shared<const ModuleConfig>(std::move(config));
    const std::lock_guard lock(store.mutex);
    store.current = std::move(replacement);
}

void catchReloadRequest() {
    int fds[2];
    if (reloadRead < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) reloadRead = fds[0], reloadWrite = fds[1];
    struct sigaction action {};
    action.sa_handler = onReloadRequest;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGHUP, &action, nullptr);
}

std::thread watchReloads(ModuleStore& store, std::optional<std::string> path, std::function<void(const std::string&)> say) {
    return std::thread([&store, path = std::move(path), say = std::move(say)] {
        while (!interrupted()) {
            pollfd watched[2] = {{reloadRead, POLLIN, 0}, {interruptWakeFd(), POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
            if (interrupted()) return;
            // The wake descriptor stays readable after a signal that is no stop (SIGQUIT's): a
            // pause, not a spin, until the stop comes or the byte is taken.
            if (watched[1].revents && !(watched[0].revents & POLLIN)) ::poll(nullptr, 0, 100);
            if (!(watched[0].revents & POLLIN)) continue;
            takeReloadRequests();
            reload(store, path, say);
        }
    });
}

}  // namespace ramblet
