// SPDX-License-Identifier: MIT
#include "flags.hpp"

#include <array>

#include "format.hpp"
#include "numbers.hpp"

namespace ramblet {

namespace {

std::unexpected<FlagStop> fail(std::string_view format, std::initializer_list<FormatArg> args) {
    // The initializer list's array lives until the end of the full expression, so the span is used
    // while it is still valid.
    return std::unexpected(FlagStop{false, expandFormat(format, std::span(args.begin(), args.size()))});
}

std::string_view reason(NumberError error) {
    return error == NumberError::range ? "value out of range" : "parse error";
}

}  // namespace

std::expected<Settings, FlagStop> parseFlags(std::span<const std::string_view> args, Settings settings) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Parsing stops at the first argument that is not a flag, including a lone "-"; the
        // arguments after it are left unread.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends the options
            dashes = 2;
        }
        std::string_view name = arg.substr(dashes);
        // Catches "---x", "-=x" and "--=x"; searching for '=' from index 1 below then keeps the
        // name non-empty.
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: %s", {arg});

        bool hasValue = false;
        std::string_view value;
        if (const auto equals = name.find('=', 1); equals != std::string_view::npos) {
            hasValue = true;
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }

        if (name == "debug") {
            // A bare -debug sets true; "-debug false" leaves "false" as a non-flag, which ends
            // parsing.
            if (!hasValue) {
                settings.debugMode = true;
                continue;
            }
            const auto parsed = parseBool(value);
            if (!parsed) return fail("invalid boolean value %q for -%s: %v", {value, name, reason(parsed.error())});
            settings.debugMode = *parsed;
        } else if (name == "port") {
            if (!hasValue) {
                if (i + 1 == args.size()) return fail("flag needs an argument: -%s", {name});
                // The value is taken from the next argument whatever it looks like, so "-port
                // -debug" tries to parse "-debug" as a number.
                value = args[++i];
            }
            const auto parsed = parseInt64(value);
            if (!parsed) return fail("invalid value %q for flag -%s: %v", {value, name, reason(parsed.error())});
            // No port-range check is made here, so 70000 is stored as is; a later -port overrides
            // an earlier one.
            settings.listenPort = *parsed;
        } else if (name == "help" || name == "h") {
            // Help stops at once, so flags after it are never checked.
            return std::unexpected(FlagStop{true, {}});
        } else {
            return fail("flag provided but not defined: -%s", {name});
        }
    }
    return settings;
}

std::string usageText(std::string_view programName) {
    std::string text = "Usage of ";
    text += programName;
    text += ":\n";
    text += "  -debug\n";
    text += "    \tEnable debug logging (show per-packet details)\n";
    text += "  -port int\n";
    // The default shown is fixed text and does not follow the defaults passed to parseFlags.
    text += "    \tUDP port to listen on (default 9596)\n";
    return text;
}

}  // namespace ramblet
