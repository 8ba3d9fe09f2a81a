// SPDX-License-Identifier: MIT
#include "pingargs.hpp"

#include <vector>

#include "duration.hpp"
#include "probe.hpp"
#include "udpsizes.hpp"

namespace ramblet {

namespace {

using std::chrono::nanoseconds;

// Takes a duration of at least `least` and at most longestDuration.
auto durationInto(std::chrono::nanoseconds& into, std::chrono::nanoseconds least) {
    return [&into, least](std::string_view value) -> std::string {
        const auto parsed = parseDuration(value);
        if (!parsed) return std::string(numberReason(parsed.error()));
        if (*parsed < least || *parsed > longestDuration) return "value out of range";
        into = *parsed;
        return {};
    };
}

auto integerInto(std::int64_t& into, std::int64_t least, std::int64_t most) {
    return [&into, least, most](std::string_view value) -> std::string {
        const auto parsed = parseInt64(value);
        if (!parsed) return std::string(numberReason(parsed.error()));
        if (*parsed < least || *parsed > most) return "value out of range";
        into = *parsed;
        return {};
    };
}

// In the order the usage lists them: by name, as the service's are.
std::vector<FlagSpec> pingFlags(PingSettings& s) {
    const PingSettings defaults;
    std::vector<FlagSpec> flags;
    flags.push_back({"4", "", "Use IPv4 only", "", &s.ipv4Only, {}});
    flags.push_back({"6", "", "Use IPv6 only", "", &s.ipv6Only, {}});
    flags.push_back({"W", "duration", "How long a reply may take before its probe counts as lost",
                     durationText(defaults.wait), nullptr, durationInto(s.wait, nanoseconds(1))});
    flags.push_back({"c", "int", "Stop after this many probes (0: until interrupted)", "", nullptr,
                     integerInto(s.count, 0, INT64_MAX)});
    flags.push_back({"i", "duration", "Time between probes", durationText(defaults.interval), nullptr,
                     durationInto(s.interval, nanoseconds(0))});
    flags.push_back({"json", "", "Print only the summary, as one JSON object", "", &s.json, {}});
    flags.push_back({"mtu", "", "Find the largest payload that makes the round trip unfragmented, instead of probing", "",
                     &s.mtu, {}});
    flags.push_back({"q", "", "Print only the summary", "", &s.quiet, {}});
    static const std::string sizeHelp = "Payload bytes per probe: " + std::to_string(probeHeaderSize) +
                                        " at least, at most " + std::to_string(maxPayloadIPv4) + " over IPv4 and " +
                                        std::to_string(maxPayloadIPv6) + " over IPv6";
    flags.push_back({"s", "int", sizeHelp, std::to_string(defaults.size), nullptr,
                     integerInto(s.size, static_cast<std::int64_t>(probeHeaderSize), maxPayloadIPv6)});
    flags.push_back({"w", "duration", "Stop after this long (0: no limit)", "", nullptr, durationInto(s.deadline, nanoseconds(0))});
    return flags;
}

// Decimal digits only, unlike the service's -port: a target is typed, not configured. Port 0
// cannot be sent to.
std::expected<std::uint16_t, std::string> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::unexpected("invalid port " + std::string(text));
    const std::int64_t port = std::stoll(std::string(text));
    if (port == 0 || !isPortNumber(port)) return std::unexpected("invalid port " + std::string(text));
    return static_cast<std::uint16_t>(port);
}

}  // namespace

std::string payloadTooLarge(std::int64_t size) {
    return "invalid value \"" + std::to_string(size) + "\" for flag -s: value out of range";
}

std::expected<PingTarget, std::string> parseTarget(std::string_view text) {
    PingTarget target;
    std::string_view portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("missing ']' in address"));
        target.host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::unexpected(std::string("unexpected text after ']'"));
            portText = rest.substr(1);
            if (portText.empty()) return std::unexpected(std::string("missing port after ':'"));
        }
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        target.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (portText.empty()) return std::unexpected(std::string("missing port after ':'"));
    } else {
        target.host = text;  // a name, an IPv4 address or a bare IPv6 address
    }
    if (target.host.empty()) return std::unexpected(std::string("missing host"));
    if (!portText.empty()) {
        const auto port = parsePort(portText);
        if (!port) return std::unexpected(port.error());
        target.port = *port;
    }
    return target;
}

std::expected<PingSettings, FlagStop> parsePingArgs(std::span<const std::string_view> args) {
    PingSettings settings;
    const std::vector<FlagSpec> flags = pingFlags(settings);
    const auto walked = walkFlags(args, flags);
    if (!walked) return std::unexpected(walked.error());
    const auto rest = args.subspan(*walked);
    if (rest.empty()) return flagError("missing HOST[:PORT]", {});
    if (rest.size() > 1) return flagError("unexpected argument after HOST[:PORT]: %q", {rest[1]});
    if (settings.ipv4Only && settings.ipv6Only) return flagError("-4 and -6 exclude each other", {});
    if (settings.ipv4Only && settings.size > maxPayloadIPv4)
        return std::unexpected(FlagStop{false, payloadTooLarge(settings.size)});
    const auto target = parseTarget(rest[0]);
    if (!target) return flagError("invalid target %q: %s", {rest[0], target.error()});
    settings.target = *target;
    return settings;
}

std::string pingUsageText(std::string_view programName) {
    PingSettings unused;
    const std::string synopsis = "  " + std::string(programName) + " [options] HOST[:PORT]\n    \tPORT is " +
                                 std::to_string(defaultPort) + " unless given; write IPv6 as [ADDRESS]:PORT\n";
    return usageOf(programName, synopsis, pingFlags(unused));
}

}  // namespace ramblet
