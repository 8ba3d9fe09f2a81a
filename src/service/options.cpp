// SPDX-License-Identifier: MIT
#include "options.hpp"

#include <vector>

namespace ramblet {

namespace {

// The flags point into `settings` (debugMode directly, listenPort through the captured reference),
// so the vector must not outlive it. parseFlags builds it over its own copy.
std::vector<FlagSpec> serviceFlags(Settings& settings) {
    std::vector<FlagSpec> flags;
    flags.push_back({"debug", "", "Enable debug logging (show per-packet details)", "", &settings.debugMode, {}});
    flags.push_back({"port", "int", "UDP port to listen on", std::to_string(defaultPort), nullptr,
                     [&settings](std::string_view value) -> std::string {
                         const auto parsed = parseInt64(value);
                         // A non-empty return is the reason the value was refused; an empty one
                         // means it was accepted and stored.
                         if (!parsed) return std::string(numberReason(parsed.error()));
                         settings.listenPort = *parsed;
                         return {};
                     }});
    return flags;
}

}  // namespace

std::expected<Settings, FlagStop> parseFlags(std::span<const std::string_view> args, Settings settings) {
    const std::vector<FlagSpec> flags = serviceFlags(settings);
    // walkFlags writes through the flags into `settings`, so the copy returned afterwards holds
    // the parsed values on top of the defaults.
    const auto walked = walkFlags(args, flags);
    if (!walked) return std::unexpected(walked.error());
    return settings;
}

std::string usageText(std::string_view programName) {
    // A throwaway Settings only gives the flags something to point at. The usage shows defaultPort
    // as written into the flag list.
    Settings unused;
    return usageOf(programName, "", serviceFlags(unused));
}

}  // namespace ramblet
