// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace ramblet {

struct Settings {
    std::int64_t listenPort = 9596;
    bool debugMode = false;
};

// Why parsing stopped short of running: a help request, or an error with its message line.
struct FlagStop {
    bool help = false;
    std::string message;  // empty for help
};

// Walks the arguments that follow the program name.
std::expected<Settings, FlagStop> parseFlags(std::span<const std::string_view> args, Settings defaults = {});

std::string usageText(std::string_view programName);

}  // namespace ramblet
