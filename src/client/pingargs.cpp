// SPDX-License-Identifier: MIT
#include "pingargs.hpp"

#include <getopt.h>

#include <charconv>
#include <vector>

#include "duration.hpp"
#include "probe.hpp"
#include "quote.hpp"
#include "udpsizes.hpp"

namespace ramblet {

namespace {

using std::chrono::nanoseconds;

// Options that have no short form get codes beyond every character.
enum : int { jsonOption = 256, mtuOption };

// One row per option drives the getopt short string, the long-option table, the usage text and the
// messages, so an option is added here once.
struct PingOption {
    int key;  // the short option's letter, or a code of its own
    const char* longName;
    const char* valueName;  // nullptr for a switch
    const char* help;
};

// In the order the usage lists them.
constexpr PingOption pingOptions[] = {
    {'4', "ipv4", nullptr, "use IPv4 only"},
    {'6', "ipv6", nullptr, "use IPv6 only"},
    {'c', "count", "N", "stop after N probes (default: until interrupted)"},
    {'i', "interval", "DURATION", "time between probes (default 1s)"},
    {'W', "timeout", "DURATION", "how long a reply may take before its probe counts as lost (default 1s)"},
    {'w', "deadline", "DURATION", "stop after this long (default: no limit)"},
    {'s', "size", "BYTES", "payload bytes per probe (default 64)"},
    {'q', "quiet", nullptr, "print only the summary"},
    {'n', "numeric", nullptr, "print addresses only (addresses are never looked up anyway)"},
    {jsonOption, "json", nullptr, "print only the summary, as one JSON object (also -json)"},
    {mtuOption, "mtu", nullptr, "find the largest payload that makes the round trip unfragmented (also -mtu)"},
    {'h', "help", nullptr, "print this help and exit"},
    {'V', "version", nullptr, "print the version and exit"},
};

// A linear search of the table; nullptr for a key it has not, as when refusal() is given getopt's
// 0 for an unmatched long option.
const PingOption* optionOf(int key) {
    for (const PingOption& option : pingOptions)
        if (option.key == key) return &option;
    return nullptr;
}

// How a message names an option: by its letter when it has one.
std::string nameOf(const PingOption& option) {
    // Keys below 256 are the options' own letters; the rest have only a long name.
    if (option.key < 256) return std::string("-") + static_cast<char>(option.key);
    return std::string("--") + option.longName;
}

std::string shortOptions() {
    // With ':' first getopt returns ':' instead of '?' for an option missing its value; each
    // letter that takes a value gets a ':' after it, so "-c5" and "-c 5" both work.
    std::string text = ":";  // report a missing value apart from an unknown option
    for (const PingOption& option : pingOptions) {
        if (option.key >= 256) continue;
        text += static_cast<char>(option.key);
        if (option.valueName) text += ':';
    }
    return text;
}

std::vector<option> longOptions() {
    std::vector<option> table;
    // A null flag makes getopt_long return o.key, so a long option arrives as the same key as its
    // letter; the all-null entry ends the table.
    for (const PingOption& o : pingOptions) table.push_back({o.longName, o.valueName ? required_argument : no_argument, nullptr, o.key});
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

std::unexpected<ArgsStop> usageError(std::string message) {
    return std::unexpected(ArgsStop{ArgsStop::Kind::usage, std::move(message)});
}

// Decimal digits with an optional minus sign, as ping takes its counts: "010" is ten.
std::expected<std::int64_t, std::string> wholeNumber(const PingOption& option, std::string_view text, std::int64_t least,
                                                     std::int64_t most) {
    std::int64_t value = 0;
    // from_chars takes a leading '-' but no '+' or space, so "+5" and " 5" stop short of the end
    // and are refused as not whole numbers.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size() || (error != std::errc() && error != std::errc::result_out_of_range))
        return std::unexpected(nameOf(option) + ": " + quote(text) + " is not a whole number");
    // On overflow from_chars leaves `value` untouched, so the sign of the text picks the bound to
    // name: "-99999999999999999999" for -c is below 0.
    if (error == std::errc::result_out_of_range)
        return std::unexpected(nameOf(option) + ": " + std::string(text) + " is " +
                               (text.starts_with('-') ? "below " + std::to_string(least) : "above " + std::to_string(most)));
    if (value < least) return std::unexpected(nameOf(option) + ": " + std::string(text) + " is below " + std::to_string(least));
    if (value > most) return std::unexpected(nameOf(option) + ": " + std::string(text) + " is above " + std::to_string(most));
    return value;
}

// A syntax error and a duration too long to hold are told apart; every other failure of
// parseDuration is reported as above the longest duration.
std::expected<nanoseconds, std::string> durationOf(const PingOption& option, std::string_view text, nanoseconds least) {
    const auto parsed = parseDuration(text);
    if (!parsed && parsed.error() == NumberError::syntax)
        return std::unexpected(nameOf(option) + ": " + quote(text) + " is not a duration (such as 10ms, 1.5s or 2)");
    if (!parsed || *parsed > longestDuration)
        return std::unexpected(nameOf(option) + ": " + std::string(text) + " is above " + std::string(longestDurationText));
    if (*parsed < least)
        return std::unexpected(nameOf(option) + ": " + std::string(text) + " is below " + durationText(least));
    return *parsed;
}

// Takes the value of `key` into the settings; the reason when it is refused.
std::expected<void, std::string> take(PingSettings& s, int key, std::string_view value) {
    // take() only sees keys getopt returned from the table, so the lookup finds an option.
    const PingOption& option = *optionOf(key);
    // The field is written only when its value parses, so a refused value leaves the setting as it
    // was.
    const auto into = [](auto& field, auto parsed) -> std::expected<void, std::string> {
        if (!parsed) return std::unexpected(parsed.error());
        field = *parsed;
        return {};
    };
    switch (key) {
        case 'c': return into(s.count, wholeNumber(option, value, 0, INT64_MAX));
        case 'i': return into(s.interval, durationOf(option, value, nanoseconds(0)));
        // A wait must be at least a nanosecond; an interval or deadline of zero is accepted.
        case 'W': return into(s.wait, durationOf(option, value, nanoseconds(1)));
        case 'w': return into(s.deadline, durationOf(option, value, nanoseconds(0)));
        // Only the IPv6 bound is known while options come in any order; the IPv4 bound is checked
        // after the loop, once -4 is known.
        case 's': return into(s.size, wholeNumber(option, value, static_cast<std::int64_t>(probeHeaderSize), maxPayloadIPv6));
        case '4': s.ipv4Only = true; return {};
        case '6': s.ipv6Only = true; return {};
        case 'q': s.quiet = true; return {};
        case 'n': return {};
        case jsonOption: s.json = true; return {};
        case mtuOption: s.mtu = true; return {};
        default: return {};
    }
}

// The text itself when it is printable, else quoted with its unprintable bytes escaped.
std::string shown(std::string_view text) {
    // With a signed char the bytes above 0x7f are negative and fail the first test; with an
    // unsigned one they fail the second, so either way they are quoted.
    for (const char c : text)
        if (c < 0x20 || c > 0x7e) return quote(text);
    return std::string(text);
}

// The message for what getopt refused: `word` is the argument it was reading.
std::string refusal(char kind, int key, std::string_view word) {
    const PingOption* option = optionOf(key);
    // ':' means a known option lacked its value; a '?' on a word starting "--" with a known key is
    // a long switch given "=value".
    if (kind == ':' && option) return "option " + nameOf(*option) + " needs a value";
    if (option && word.starts_with("--")) return "option --" + std::string(option->longName) + " takes no value";
    // Any other nonzero key is an unknown letter, shown escaped when unprintable.
    if (key != 0) return "unknown option " + shown("-" + std::string(1, static_cast<char>(key)));
    // Key 0 is a long option getopt could not match: the name before any '=' is compared as a
    // prefix of every long name. Example: "--ip=x" starts both ipv4 and ipv6, so it is ambiguous;
    // "--colour" starts none and is unknown.
    const std::string_view name = word.substr(0, word.find('='));
    int matches = 0;
    for (const PingOption& o : pingOptions) matches += name.size() > 2 && std::string_view(o.longName).starts_with(name.substr(2));
    return (matches > 1 ? "ambiguous option " : "unknown option ") + shown(name);
}

// A colon marks an IPv6 literal, which needs brackets before a port can follow it.
bool needsBrackets(std::string_view host) {
    return host.find(':') != std::string_view::npos || host.starts_with('[');
}

}  // namespace

std::string payloadTooLarge(std::int64_t size, std::int64_t most) {
    return "-s: " + std::to_string(size) + " is above " + std::to_string(most) + ", the most a datagram of the family carries";
}

// Four forms: "[ADDRESS]:PORT", "[ADDRESS]", "HOST:PORT" with exactly one colon, and a bare host.
// "::1" has two colons and so is all host, with the default port; "[::1]:7" is host ::1, port 7.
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
        // Decimal digits only, unlike the service's -port: a target is typed, not configured. Port 0
        // cannot be sent to.
        std::int64_t port = 0;
        // from_chars refuses '+' and stops at any other character, and the explicit '-' check
        // refuses negatives; zero is refused, and isPortNumber sets the upper bound.
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (error != std::errc() || end != portText.data() + portText.size() || portText.starts_with('-') || port == 0 ||
            !isPortNumber(port))
            return std::unexpected("invalid port " + shown(portText));
        // Without a port, target.port keeps the value PingTarget starts with.
        target.port = static_cast<std::uint16_t>(port);
    }
    return target;
}

std::expected<PingSettings, ArgsStop> parsePingArgs(std::span<const std::string_view> args) {
    // getopt permutes and keeps pointers: it gets copies, with a name in front as argv has.
    std::vector<std::string> words{"ramblet-ping"};
    bool ended = false;
    for (const std::string_view arg : args) {
        // Before "--", "-json" and "-mtu" become their "--" forms, since getopt would read them as
        // bundled letters; once "--" is seen no later word is rewritten, so a host named "-json"
        // can still follow it.
        ended = ended || arg == "--";
        words.emplace_back(!ended && (arg == "-json" || arg == "-mtu") ? "-" + std::string(arg) : std::string(arg));
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    PingSettings settings;
    const std::string shorts = shortOptions();
    const std::vector<option> longs = longOptions();
    const int argc = static_cast<int>(words.size());
    optind = 0;  // 0, not 1: glibc starts afresh, so every call parses as the first did
    // getopt prints nothing itself; every message is built by refusal().
    opterr = 0;
    for (;;) {
        const int key = ::getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), nullptr);
        if (key == -1) break;
        if (key == '?' || key == ':') {
            // A long option is passed over before it is refused; a short one is named by optopt.
            const std::string_view word = optind >= 1 && optind <= argc ? argv[static_cast<std::size_t>(optind - 1)] : "";
            return usageError(refusal(static_cast<char>(key), optopt, word));
        }
        if (key == 'h') return std::unexpected(ArgsStop{ArgsStop::Kind::help, {}});
        if (key == 'V') return std::unexpected(ArgsStop{ArgsStop::Kind::version, {}});
        if (const auto taken = take(settings, key, optarg ? std::string_view(optarg) : std::string_view()); !taken)
            return usageError(taken.error());
    }
    // getopt has permuted the operands to the end, from optind on, so options written after the
    // host are still read.
    const std::span<char* const> rest(argv.data() + optind, static_cast<std::size_t>(argc - optind));
    if (rest.empty()) return usageError("missing HOST[:PORT]");
    if (rest.size() > 1) return usageError("unexpected argument after HOST[:PORT]: " + quote(rest[1]));
    if (settings.ipv4Only && settings.ipv6Only) return usageError("-4 and -6 exclude each other");
    // Without -4 the family is not known yet, so the smaller IPv4 bound is not checked here.
    if (settings.ipv4Only && settings.size > maxPayloadIPv4) return usageError(payloadTooLarge(settings.size, maxPayloadIPv4));
    const auto target = parseTarget(rest[0]);
    if (!target) return usageError("invalid target " + quote(rest[0]) + ": " + target.error());
    settings.target = *target;
    return settings;
}

// Rebuilds a command line from the settings, with every number given explicitly, each switch that
// is set, and the target after "--" so a host beginning with '-' is not read as an option.
std::vector<std::string> argsOf(const PingSettings& s) {
    std::vector<std::string> args{"-c",         std::to_string(s.count),  "-i", durationText(s.interval),
                                  "-W",         durationText(s.wait),     "-w", durationText(s.deadline),
                                  "-s",         std::to_string(s.size)};
    if (s.quiet) args.emplace_back("-q");
    if (s.json) args.emplace_back("--json");
    if (s.mtu) args.emplace_back("--mtu");
    if (s.ipv4Only) args.emplace_back("-4");
    if (s.ipv6Only) args.emplace_back("-6");
    args.emplace_back("--");
    const std::string& host = s.target.host;
    // A host with a colon is an IPv6 literal and gets brackets so its port can be written: "::1"
    // with port 7 becomes "[::1]:7".
    if (!needsBrackets(host))
        args.push_back(host + ":" + std::to_string(s.target.port));
    else if (host.find(']') == std::string::npos)
        args.push_back("[" + host + "]:" + std::to_string(s.target.port));
    else
        args.push_back(host);  // a bare address of several colons, which only the default port follows
    return args;
}

// The usage is built from the same option table, so it lists what the parser accepts.
std::string pingUsageText(std::string_view programName) {
    std::string text = "Usage: " + std::string(programName) + " [OPTION...] HOST[:PORT]\n" +
                       "Sends numbered UDP probes to an echo service and reports each reply, then loss and round trips.\n"
                       "PORT is " + std::to_string(defaultPort) + " unless given; write an IPv6 address as [ADDRESS]:PORT.\n\n";
    for (const PingOption& option : pingOptions) {
        // Options without a letter are indented to line up with the long names of those that have
        // one.
        std::string line = option.key < 256 ? std::string("  -") + static_cast<char>(option.key) + ", " : "      ";
        line += "--" + std::string(option.longName);
        if (option.valueName) line += "=" + std::string(option.valueName);
        // The name column is padded to 30 characters, or to two spaces past a longer name: "  -c,
        // --count=N" is 15 characters and gets 15 spaces.
        line.resize(std::max<std::size_t>(line.size() + 2, 30), ' ');
        text += line + option.help + "\n";
    }
    text += "\nDURATION is a number with ns, us, ms, s, m or h, or bare seconds (10ms, 1.5s, 2), at most " +
            std::string(longestDurationText) + ".\nBYTES is " + std::to_string(probeHeaderSize) + " to " +
            std::to_string(maxPayloadIPv4) + " over IPv4, to " + std::to_string(maxPayloadIPv6) + " over IPv6.\n";
    return text;
}

}  // namespace ramblet
