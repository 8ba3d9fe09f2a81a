// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "format.hpp"
#include "numbers.hpp"

namespace ramblet {

// Why parsing stopped short of running: a help request, or an error with its message line.
struct FlagStop {
    bool help = false;
    std::string message;  // empty for help
};

// One option that a program accepts. A switch (`boolean` set) takes no separate value; any
// other option takes its "=" part or the next argument and hands it to `take`, which returns
// the reason for refusing it ("parse error") or nothing.
struct FlagSpec {
    std::string_view name;
    std::string_view valueName;  // "int", "duration"; empty for a switch
    std::string_view help;
    std::string defaultText;  // shown as "(default ...)" when not empty
    bool* boolean = nullptr;
    std::function<std::string(std::string_view)> take;
};

// Walks the arguments left to right until the first one that is not an option, or past "--".
// Returns the index of the first argument left over.
std::expected<std::size_t, FlagStop> walkFlags(std::span<const std::string_view> args, std::span<const FlagSpec> flags);

// "Usage of NAME:\n", then `synopsis` (lines of its own, may be empty), then per option, in the
// order given, "  -name type\n    \thelp (default x)\n".
std::string usageOf(std::string_view programName, std::string_view synopsis, std::span<const FlagSpec> flags);

// A command-line error with its message line.
std::unexpected<FlagStop> flagError(std::string_view format, std::initializer_list<FormatArg> args);

// Why a value was refused: "parse error" or "value out of range".
std::string_view numberReason(NumberError error);

}  // namespace ramblet
