// SPDX-License-Identifier: MIT
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "moduleconfig.hpp"

namespace ramblet {

// The modules and limits the probe endpoint answers with, replaced whole when SIGHUP asks for its
// file to be read again. A probe takes those in force when it starts and keeps them to its end.
struct ModuleStore {
    std::mutex mutex;
    std::shared_ptr<const ModuleConfig> current = std::make_shared<const ModuleConfig>(builtInConfig());
};

std::shared_ptr<const ModuleConfig> modulesNow(ModuleStore& store);
void replaceModules(ModuleStore& store, ModuleConfig config);

// From here on SIGHUP asks for the file of modules to be read again, rather than ending the
// process. Needs catchInterrupt() first, whose descriptor ends the watch.
void catchReloadRequest();

// A thread that, until interrupted(), reads `path` again at each SIGHUP: a good file replaces the
// store's modules, a bad one leaves them, and `say` tells which in one line (why, for a bad one).
// Without a path SIGHUP changes nothing, and says so.
std::thread watchReloads(ModuleStore& store, std::optional<std::string> path, std::function<void(const std::string&)> say);

}  // namespace ramblet
