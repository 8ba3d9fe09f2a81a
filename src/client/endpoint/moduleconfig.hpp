// SPDX-License-Identifier: MIT
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "probemodules.hpp"
#include "sendlimits.hpp"

namespace ramblet {

// What a file of modules (--config) gives the probe endpoint: its modules, in the file's order, at
// least one, and what the probes may send.
struct ModuleConfig {
    std::vector<ProbeModule> modules;
    SendLimits limits;
};

// Without a file: the module `default` alone, and the default limits.
ModuleConfig builtInConfig();

// The largest file of modules read: far beyond any set of modules a person writes.
inline constexpr std::size_t mostConfigBytes = 1 << 20;

// The longest module name: it is asked for in a query and shown in lines and labels.
inline constexpr std::size_t mostModuleNameBytes = 128;

// A file of modules, in YAML:
//   modules:
//     NAME:            (any name of at most mostModuleNameBytes, once; picked with module=NAME)
//       KEY: VALUE     (each of moduleKeys at most once; unset: the module `default`'s value)
//       overrides: [count, interval]   (which of overridableKeys a request may change; unset: none)
//   limits:            (optional; unset: SendLimits' defaults)
//     probe_bytes: N
//     bytes_per_second: N
// Refused with one line, "FILE:LINE: why", at the first fault: YAML that does not parse, a key
// unknown or given twice, a value of the wrong kind or out of its range, no module at all.
std::expected<ModuleConfig, std::string> parseModuleConfig(std::string_view text, std::string_view fileName);

// The file at `path` read whole and parsed; refused as parseModuleConfig refuses, or with why the
// file cannot be read.
std::expected<ModuleConfig, std::string> readModuleConfig(const std::string& path);

// "3 modules: default, strict, flows (without module=: default); at most 4000000 bytes a probe,
// 1250000 a second": what a file gave, in one line.
std::string configText(const ModuleConfig& config);

}  // namespace ramblet
