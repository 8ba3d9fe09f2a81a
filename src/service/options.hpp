// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "defaults.hpp"
#include "flags.hpp"

namespace ramblet {

// What the command line sets; copied into the process-wide settings once parsing succeeded.
struct Settings {
    std::int64_t listenPort = defaultPort;
    bool debugMode = false;
};

// The service's options: -port and -debug.
std::expected<Settings, FlagStop> parseFlags(std::span<const std::string_view> args, Settings defaults = {});

std::string usageText(std::string_view programName);

}  // namespace ramblet
