// SPDX-License-Identifier: MIT
#include "flags.hpp"

namespace ramblet {

std::unexpected<FlagStop> flagError(std::string_view format, std::initializer_list<FormatArg> args) {
    // help is false, which marks an error. The message is the format expanded with args.
    return std::unexpected(FlagStop{false, expandFormat(format, std::span(args.begin(), args.size()))});
}

std::string_view numberReason(NumberError error) {
    return error == NumberError::range ? "value out of range" : "parse error";
}

std::expected<std::size_t, FlagStop> walkFlags(std::span<const std::string_view> args, std::span<const FlagSpec> flags) {
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-", or any argument not starting with "-", is the first operand. The walk stops
        // there and returns its index.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) return i + 1;  // "--" ends the options
            dashes = 2;
        }
        std::string_view name = arg.substr(dashes);
        // This rejects "---x", "-=x", and "--=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') return flagError("bad flag syntax: %s", {arg});

        bool hasValue = false;
        std::string_view value;
        // The search starts at 1 so the name is never empty. "-n=5" gives name "n" and value "5";
        // "-n=" gives an empty value that still counts as given.
        if (const auto equals = name.find('=', 1); equals != std::string_view::npos) {
            hasValue = true;
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }

        const FlagSpec* flag = nullptr;
        // There is no break, so if two specs share a name, the last one wins.
        for (const FlagSpec& candidate : flags)
            if (candidate.name == name) flag = &candidate;
        if (!flag) {
            // "help" and "h" count as help requests only when no spec defines them.
            if (name == "help" || name == "h") return std::unexpected(FlagStop{true, {}});
            return flagError("flag provided but not defined: -%s", {name});
        }

        // A switch never takes the next argument. "-v false" sets v to true, and the walk stops at
        // "false" as an operand.
        if (flag->boolean) {
            if (!hasValue) {
                *flag->boolean = true;
                continue;
            }
            const auto parsed = parseBool(value);
            if (!parsed) return flagError("invalid boolean value %q for -%s: %v", {value, name, numberReason(parsed.error())});
            *flag->boolean = *parsed;
            continue;
        }
        if (!hasValue) {
            // An option at the very end has nothing to take, such as a final "-port".
            if (i + 1 == args.size()) return flagError("flag needs an argument: -%s", {name});
            // The next argument is taken even when it starts with "-". For example, "-n -5" gives
            // n the value "-5".
            value = args[++i];
        }
        // take returns an empty string on success. Otherwise it returns the reason shown after the
        // last colon.
        if (const std::string refused = flag->take(value); !refused.empty())
            return flagError("invalid value %q for flag -%s: %v", {value, name, refused});
    }
    // If every argument was an option, this is args.size().
    return i;
}

std::string usageOf(std::string_view programName, std::string_view synopsis, std::span<const FlagSpec> flags) {
    std::string text = "Usage of ";
    text += programName;
    text += ":\n";
    text += synopsis;
    for (const FlagSpec& flag : flags) {
        std::string line = "  -";
        line += flag.name;
        // A switch has no valueName, so "  -v" is 4 characters and keeps a tab before its help. "
        // -port int" is 11 characters, so its help moves to the next line.
        if (!flag.valueName.empty()) {
            line += ' ';
            line += flag.valueName;
        }
        // A short switch keeps its help on the same line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += flag.help;
        // This appends " (default x)" when defaultText is non-empty.
        if (!flag.defaultText.empty()) line += " (default " + flag.defaultText + ")";
        text += line + "\n";
    }
    return text;
}

}  // namespace ramblet
