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
#include "reloadrequest.hpp"

namespace ramblet {

namespace {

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

std::thread watchReloads(ModuleStore& store, std::optional<std::string> path, std::function<void(const std::string&)> say) {
    return std::thread([&store, path = std::move(path), say = std::move(say), reloads = listenForReloads()]() mutable {
        while (!interrupted()) {
            // A second at most: a request whose byte an earlier take emptied away is still seen by
            // its count.
            pollfd watched[2] = {{reloads.fd, POLLIN, 0}, {interruptWakeFd(), POLLIN, 0}};
            if (::poll(watched, 2, 1000) < 0 && errno != EINTR) return;
            if (interrupted()) return;
            // The wake descriptor stays readable after a signal that is no stop (SIGQUIT's): a
            // pause, not a spin, until the stop comes or the byte is taken.
            if (watched[1].revents && !(watched[0].revents & POLLIN)) ::poll(nullptr, 0, 100);
            if (takeReload(reloads)) reload(store, path, say);
        }
    });
}

}  // namespace ramblet
