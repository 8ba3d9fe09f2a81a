// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <span>
#include <string_view>

#include "format.hpp"
#include "netaddr.hpp"
#include "operror.hpp"
#include "settings.hpp"

namespace ramblet {

// Writes "<local date> <local time> <tag><expanded format>\n" to standard error in one write,
// under one process-wide lock, so lines from different threads never mix.
void writeLogLine(std::string_view tag, std::string_view format, std::span<const FormatArg> args);

// A value as a log line shows it: an address as its IP text, a failed operation as its
// description, anything else as the format writes it.
FormatArg logArg(const Endpoint& address);
FormatArg logArg(const OpError& error);
template <class T>
FormatArg logArg(const T& value) {
    return FormatArg(value);
}

template <class... Values>
void infoLog(FormatFor<Values...> format, const Values&... v) {
    const std::array<FormatArg, sizeof...(Values)> args{logArg(v)...};
    writeLogLine("[INFO] ", format.text, args);
}

// With debug mode off this is one test of a flag: nothing is formatted.
template <class... Values>
inline void debugLog(FormatFor<Values...> format, const Values&... v) {
    if (!debugMode) return;
    const std::array<FormatArg, sizeof...(Values)> args{logArg(v)...};
    writeLogLine("[DEBUG] ", format.text, args);
}

[[noreturn]] void fatalLine(std::string_view format, std::span<const FormatArg> args);

// An untagged line, then exit status 1.
template <class... Values>
[[noreturn]] void fatalLog(FormatFor<Values...> format, const Values&... v) {
    const std::array<FormatArg, sizeof...(Values)> args{logArg(v)...};
    fatalLine(format.text, args);
}

}  // namespace ramblet
