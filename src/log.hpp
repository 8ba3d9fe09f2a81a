// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <span>
#include <string_view>

#include "format.hpp"
#include "settings.hpp"

namespace ramblet {

// Writes "<local date> <local time> <tag><expanded format>\n" to standard error in one write,
// under one process-wide lock, so lines from different threads never mix.
void writeLogLine(std::string_view tag, std::string_view format, std::span<const FormatArg> args);

template <class... Values>
void infoLog(FormatFor<Values...> format, const Values&... v) {
    const std::array<FormatArg, sizeof...(Values)> args{FormatArg(v)...};
    writeLogLine("[INFO] ", format.text, args);
}

// With debug mode off this is one test of a flag: nothing is formatted.
template <class... Values>
inline void debugLog(FormatFor<Values...> format, const Values&... v) {
    if (!debugMode) return;
    const std::array<FormatArg, sizeof...(Values)> args{FormatArg(v)...};
    writeLogLine("[DEBUG] ", format.text, args);
}

[[noreturn]] void fatalLine(std::string_view format, std::span<const FormatArg> args);

// An untagged line, then exit status 1.
template <class... Values>
[[noreturn]] void fatalLog(FormatFor<Values...> format, const Values&... v) {
    const std::array<FormatArg, sizeof...(Values)> args{FormatArg(v)...};
    fatalLine(format.text, args);
}

}  // namespace ramblet
