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

// A thread that, until interrupted() (catchInterrupt() and catchReloadRequest() first), reads `path` again at each SIGHUP: a good file replaces the
// store's modules, a bad one leaves them, and `say` tells which in one line (why, for a bad one).
// Without a path SIGHUP changes nothing, and says so.
std::thread watchReloads(ModuleStore& store, std::optional<std::string> path, std::function<void(const std::string&)> say);

}  // namespace ramblet
