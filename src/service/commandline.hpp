// SPDX-License-Identifier: MIT
#pragma once
#include <unistd.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flags.hpp"
#include "writeall.hpp"

namespace ramblet {

inline constexpr int exitHelp = 0;
inline constexpr int exitUsage = 2;

// Parses the arguments after the program's name with `parse`. A help request prints the usage
// and a command-line error its message line and the usage, both on standard error; then the
// exit status (0, 2) comes back instead of the settings.
template <class Parse, class Usage>
auto parseCommandLine(int argc, char** argv, std::string_view defaultName, Parse&& parse, Usage&& usage)
    -> std::expected<typename decltype(parse(std::span<const std::string_view>{}))::value_type, int> {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = parse(std::span<const std::string_view>(args));
    if (parsed) return std::move(*parsed);
    const std::string usageText = usage(argc > 0 ? std::string_view(argv[0]) : defaultName);
    if (parsed.error().help) {
        writeAll(STDERR_FILENO, usageText);
        return std::unexpected(exitHelp);
    }
    writeAll(STDERR_FILENO, parsed.error().message + "\n" + usageText);
    return std::unexpected(exitUsage);
}

}  // namespace ramblet
