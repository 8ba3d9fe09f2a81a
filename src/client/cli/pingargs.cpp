// SPDX-License-Identifier: MIT
#include "pingargs.hpp"

#include <arpa/inet.h>
#include <getopt.h>
#include <net/if.h>

#include <algorithm>
#include <vector>

#include "duration.hpp"
#include "prefixtargets.hpp"
#include "probe.hpp"
#include "quote.hpp"
#include "ranges.hpp"
#include "targetrange.hpp"
#include "udpsizes.hpp"

namespace ramblet {

namespace {

using std::chrono::nanoseconds;

// Options that have no short form get codes beyond every character.
enum : int {
    jsonOption = 256, mtuOption, sourcePortOption, formatOption, fileOption, rateOption, flowsOption, freshOption,
    serveOption, allowOption, maxProbesOption, outputOption, configOption, configCheckOption, retryOption
};

struct PingOption {
    int key;  // the short option's letter, or a code of its own
    const char* longName;  // nullptr where ping has only the letter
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
    {'l', "preload", "N", "send N probes at once at the start, 1 to 65536"},
    {'f', "flood", nullptr, "the next probe on each reply or after 10 ms (with -i: at that interval); "
                            "a dot per probe sent, a backspace per reply"},
    {'I', nullptr, "ADDRESS|INTERFACE", "send from this source address, or through this interface"},
    {sourcePortOption, "source-port", "PORT",
     "send from this UDP port, 1 to 65535 (echo services do not answer ports below 1024)"},
    {'t', "ttl", "TTL", "time to live (hop limit over IPv6) of the probes, 1 to 255"},
    {'Q', "tos", "TOS", "DSCP/ECN byte (traffic class over IPv6) of the probes, 0 to 255, decimal or 0x hex"},
    {'q', "quiet", nullptr, "print only the summary"},
    {'D', nullptr, nullptr, "print a [seconds.microseconds] time stamp before each line"},
    {'O', nullptr, nullptr, "print a line when a probe's wait runs out with no answer"},
    {'n', "numeric", nullptr, "print addresses only (addresses are never looked up anyway)"},
    {formatOption, "format", "FORMAT",
     "text (default); json: the summary as one JSON object; prometheus: the figures in the Prometheus "
     "text format; json-lines: a JSON object per event as it happens, then the summary"},
    {jsonOption, "json", nullptr, "the same as --format=json (also -json)"},
    {outputOption, "output", "FILE", "write the output to FILE instead of standard output, in place of the old FILE "
                                     "only once whole"},
    {mtuOption, "mtu", nullptr, "find the largest payload that makes the round trip unfragmented (also -mtu)"},
    {fileOption, "file", "FILE", "also probe the targets listed in FILE, one HOST[:PORT] per line, # for comments; - for "
                                 "standard input"},
    {'g', "generate", "PREFIX", "also probe every address of PREFIX[:PORT] ([PREFIX]:PORT for IPv6), without an IPv4 "
                                "prefix's network and broadcast addresses below /31; -g START END[:PORT]: every "
                                "address from START to END ([END]:PORT for IPv6); at most 65536, never 0.0.0.0 or ::"},
    {'m', "all", nullptr, "probe every address a name resolves to, not only the first"},
    {rateOption, "rate", "N", "with several targets, at most N probes per second over all of them (default 1000)"},
    {flowsOption, "flows", "N", "send each target's probes from N source ports in turn (with --source-port P: P to "
                                "P+N-1), a tally each, 1 to 64"},
    {freshOption, "fresh", nullptr, "compare one pinned source port, kept all run, with a new source port for every "
                                    "other probe"},
    {'a', "alive", nullptr, "after the run, print the targets that answered, one a line, and nothing else "
                        "(fping's -a; ping's bell is not supported)"},
    {'u', "unreach", nullptr, "after the run, print the targets that did not answer, one a line, and nothing else"},
    {'C', "vcount", "N", "send N probes to each target and at the end print each one's round trip per target, - for "
                         "none, on stderr (fping's -C)"},
    {retryOption, "retry", "N", "probe each target until its first reply, at most N+1 times (fping's -r; long only, "
                                "as -r is ping's)"},
    {serveOption, "serve", "[ADDRESS]:PORT",
     "answer HTTP on this address as a probe endpoint (/probe?target=HOST[:PORT], /metrics) instead of probing; "
     "with targets, probe them until stopped and count in /metrics (SIGHUP reads them again)"},
    {allowOption, "allow", "PREFIX[:PORTS]",
     "with --serve: probe targets in this prefix, at these ports (default 9596,7; [PREFIX]:PORTS for IPv6; repeatable; none: "
     "every target refused)"},
    {maxProbesOption, "max-probes", "N", "with --serve: probes run at once, 1 to 1024 (default 64)"},
    {configOption, "config", "FILE",
     "with --serve: probe modules (module=NAME) and send limits from this YAML file, read again on SIGHUP"},
    {configCheckOption, "config-check", "FILE", "check a file for --config, say whether it is good, and exit"},
    {'h', "help", nullptr, "print this help and exit"},
    {'V', "version", nullptr, "print the version and exit"},
};

const PingOption* optionOf(int key) {
    for (const PingOption& option : pingOptions)
        if (option.key == key) return &option;
    return nullptr;
}

constexpr OutputFormat outputFormats[] = {OutputFormat::text, OutputFormat::json, OutputFormat::prometheus,
                                         OutputFormat::jsonLines};

std::expected<OutputFormat, std::string> formatOf(std::string_view text) {
    for (const OutputFormat format : outputFormats)
        if (text == formatName(format)) return format;
    return std::unexpected("--format: " + quote(text) + " is not a format (text, json, prometheus or json-lines)");
}

// How a message names an option: by its letter when it has one.
std::string nameOf(const PingOption& option) {
    if (option.key < 256) return std::string("-") + static_cast<char>(option.key);
    return std::string("--") + option.longName;
}

std::string shortOptions() {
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
    for (const PingOption& o : pingOptions)
        if (o.longName) table.push_back({o.longName, o.valueName ? required_argument : no_argument, nullptr, o.key});
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

std::unexpected<ArgsStop> usageError(std::string message) {
    return std::unexpected(ArgsStop{ArgsStop::Kind::usage, std::move(message)});
}

// As ping words its refusals: "-c: -1 is below 0", with a minus sign a number like any other.
constexpr RangeWording commandLineWording{
    .minusIsNumber = true, .showsRange = false, .durationExamples = "such as 10ms, 1.5s or 2"};

std::expected<std::int64_t, std::string> wholeNumber(const PingOption& option, std::string_view text, std::int64_t least,
                                                     std::int64_t most) {
    return wholeNumberIn(nameOf(option), text, {least, most}, commandLineWording);
}

std::expected<nanoseconds, std::string> durationOf(const PingOption& option, std::string_view text, nanoseconds least) {
    return durationIn(nameOf(option), text, {least, longestDuration}, commandLineWording);
}

// A whole number in the narrower type its bounds fit.
template <class Narrow>
std::expected<Narrow, std::string> narrowed(const std::expected<std::int64_t, std::string>& parsed) {
    if (!parsed) return std::unexpected(parsed.error());
    return static_cast<Narrow>(*parsed);
}

// A byte in decimal or, after "0x", in hex, as ping reads -Q: "184", "0xb8".
std::expected<int, std::string> byteOf(const PingOption& option, std::string_view text) {
    return byteIn(nameOf(option), text, commandLineWording);
}

// A name the kernel takes for an interface: up to IFNAMSIZ - 1 visible ASCII characters, no '/'
// or ':', not "." or "..".
bool isInterfaceName(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '/' && c != ':'; });
}

std::expected<std::string, std::string> sourceOf(const PingOption& option, std::string_view text) {
    if (sourceKind(text) != SourceKind::invalid) return std::string(text);
    const bool addressLike = text.find(':') != std::string_view::npos;
    return std::unexpected(nameOf(option) + ": " + quote(text) +
                           (addressLike ? " is not an IPv6 address" : " is neither an address nor an interface name"));
}

// Takes the value of `key` into the settings; the reason when it is refused.
std::expected<void, std::string> take(PingSettings& s, int key, std::string_view value) {
    const PingOption& option = *optionOf(key);
    const auto into = [](auto& field, auto parsed) -> std::expected<void, std::string> {
        if (!parsed) return std::unexpected(parsed.error());
        field = *parsed;
        return {};
    };
    switch (key) {
        case 'c': return into(s.count, wholeNumber(option, value, 0, INT64_MAX));
        case 'i': return into(s.interval, durationOf(option, value, nanoseconds(0)));
        case 'W': return into(s.wait, durationOf(option, value, nanoseconds(1)));
        case 'w': return into(s.deadline, durationOf(option, value, nanoseconds(0)));
        case 's': return into(s.size, wholeNumber(option, value, static_cast<std::int64_t>(probeHeaderSize), maxPayloadIPv6));
        case 'l': return into(s.preload, wholeNumber(option, value, 1, 65536));
        case 'I': return into(s.source, sourceOf(option, value));
        case 't': return into(s.ttl, narrowed<int>(wholeNumber(option, value, 1, 255)));
        case 'Q': return into(s.tos, byteOf(option, value));
        case sourcePortOption:
            return into(s.sourcePort, narrowed<std::uint16_t>(wholeNumber(option, value, 1, 65535)));
        case 'f': s.flood = true; return {};
        case 'a': s.alive = true; return {};
        case 'u': s.unreach = true; return {};
        case 'C': return into(s.vcount, wholeNumber(option, value, 1, mostVcount));
        case retryOption: return into(s.retry, wholeNumber(option, value, 0, mostRetries));
        case 'D': s.timestamps = true; return {};
        case 'O': s.reportUnanswered = true; return {};
        case '4': s.ipv4Only = true; return {};
        case '6': s.ipv6Only = true; return {};
        case 'q': s.quiet = true; return {};
        case 'n': return {};
        case formatOption: return into(s.format, formatOf(value));
        case outputOption:
            if (value.empty()) return std::unexpected(std::string("--output: the name is empty"));
            s.outputFile = value;
            return {};
        case fileOption:
            if (value.empty()) return std::unexpected(std::string("--file: the name is empty"));
            s.targetFile = value;
            return {};
        case 'g': {
            const auto prefix = parseTargetPrefix(value);
            if (!prefix) return std::unexpected("-g: " + quote(value) + ": " + prefix.error());
            s.prefixes.push_back(prefixText(*prefix));
            return {};
        }
        case 'm': s.allAddresses = true; return {};
        case rateOption: return into(s.rate, wholeNumber(option, value, 1, mostFleetRate));
        case flowsOption: return into(s.flows, narrowed<int>(wholeNumber(option, value, 1, mostFlows)));
        case freshOption: s.fresh = true; return {};
        case jsonOption: return {};  // weighed against --format once every option is read
        case mtuOption: s.mtu = true; return {};
        case serveOption: s.serve = std::string(value); return {};
        case allowOption: s.allow.emplace_back(value); return {};
        case maxProbesOption: return into(s.maxProbes, wholeNumber(option, value, 1, 1024));
        case configOption:
            if (value.empty()) return std::unexpected(std::string("--config: the name is empty"));
            s.config = std::string(value);
            return {};
        case configCheckOption:
            if (value.empty()) return std::unexpected(std::string("--config-check: the name is empty"));
            s.configCheck = std::string(value);
            return {};
        default: return {};
    }
}

// An option's word as ping's refusals show it: in single quotes, or quoted with escapes when it
// holds what would not print or would end the quotes.
std::string optionWord(std::string_view word) {
    const std::string shown = printableHost(word);
    if (shown != word || word.find('\'') != std::string_view::npos) return quote(word);
    return "'" + shown + "'";
}

// What getopt refused, as ping words it: `word` is the argument it was reading. An option not
// known (or the start of several) sends the user to the help.
ArgsStop refusal(char kind, int key, std::string_view word) {
    const PingOption* option = optionOf(key);
    if (kind == ':' && option) return {ArgsStop::Kind::usage, "option " + nameOf(*option) + " needs a value"};
    if (option && option->longName && word.starts_with("--"))
        return {ArgsStop::Kind::usage, "option --" + std::string(option->longName) + " takes no value"};
    if (key != 0)
        return {ArgsStop::Kind::usage, "invalid option -- " + optionWord(std::string(1, static_cast<char>(key))), true};
    const std::string_view name = word.substr(0, word.find('='));
    int matches = 0;
    for (const PingOption& o : pingOptions)
        matches += o.longName && name.size() > 2 && std::string_view(o.longName).starts_with(name.substr(2));
    if (matches > 1) return {ArgsStop::Kind::usage, "option " + optionWord(name) + " is ambiguous", true};
    return {ArgsStop::Kind::usage, "unrecognized option " + optionWord(name), true};
}

// What fping's options cannot be asked together with: each other's counts, formats with no place
// for a list of names, the endpoint, the search, and flows, which -C's list of one round trip per
// probe has no room for.
std::optional<std::string> fpingHabitsRefusal(const PingSettings& s) {
    if (s.vcount && s.count) return "-c and -C exclude each other: -C N sends N probes to each target";
    if (s.retry && (s.count || s.vcount))
        return std::string("--retry and ") + (s.count ? "-c" : "-C") + " exclude each other: --retry N sends up to N+1";
    const char* listing = s.alive ? "-a" : s.unreach ? "-u" : nullptr;
    if (listing && s.format != OutputFormat::text)
        return std::string(listing) + " and --format=" + std::string(formatName(s.format)) +
               " exclude each other: " + listing + " prints the targets' names, one a line";
    const char* fping = listing ? listing : s.vcount ? "-C" : s.retry ? "--retry" : nullptr;
    if (fping && s.serve) return "--serve takes no " + std::string(fping) + ": it answers each request over HTTP";
    if (fping && s.mtu) return std::string("--mtu and ") + fping + " exclude each other: the search probes no list";
    if (s.vcount && (s.flows > 1 || s.fresh))
        return std::string("-C and ") + (s.fresh ? "--fresh" : "--flows") +
               " exclude each other: -C lists one round trip per probe of each target";
    return std::nullopt;
}

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view formatName(OutputFormat format) {
    switch (format) {
        case OutputFormat::text: return "text";
        case OutputFormat::json: return "json";
        case OutputFormat::prometheus: return "prometheus";
        case OutputFormat::jsonLines: return "json-lines";
    }
    return "text";
}

SourceKind sourceKind(std::string_view source) {
    const std::string text(source);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return SourceKind::ipv4;
    // No interface name holds a ':', so a source with one is meant as an IPv6 address.
    if (text.find(':') == std::string::npos) return isInterfaceName(source) ? SourceKind::interface : SourceKind::invalid;
    const std::size_t percent = text.find('%');
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.substr(0, percent).c_str(), &v6) != 1) return SourceKind::invalid;
    if (percent == std::string::npos) return SourceKind::ipv6;
    const std::string_view zone = source.substr(percent + 1);
    return isInterfaceName(zone) || isDigits(zone) ? SourceKind::ipv6 : SourceKind::invalid;
}

std::string payloadTooLarge(std::int64_t size, std::int64_t most) {
    return "-s: " + std::to_string(size) + " is above " + std::to_string(most) + ", the most a datagram of the family carries";
}


namespace {

// Whether `arg`, in an option's place, leaves its value to the next word: a long option (or the
// unique start of one, as getopt takes it) without "=", or a cluster of letters that ends with one
// that takes a value.
bool valueFollows(std::string_view arg) {
    if (arg.starts_with("--")) {
        const std::string_view name = arg.substr(2);
        if (name.empty() || name.find('=') != std::string_view::npos) return false;
        const PingOption* match = nullptr;
        for (const PingOption& option : pingOptions) {
            if (!option.longName || !std::string_view(option.longName).starts_with(name)) continue;
            if (name == option.longName) return option.valueName != nullptr;
            if (match) return false;  // ambiguous: getopt refuses it anyway
            match = &option;
        }
        return match && match->valueName;
    }
    if (!arg.starts_with('-') || arg.size() < 2) return false;
    for (std::size_t i = 1; i < arg.size(); ++i) {
        const PingOption* option = optionOf(static_cast<unsigned char>(arg[i]));
        if (!option) return false;
        if (option->valueName) return i + 1 == arg.size();  // otherwise the rest of the word is its value
    }
    return false;
}

}  // namespace

std::expected<PingSettings, ArgsStop> parsePingArgs(std::span<const std::string_view> args) {
    // getopt permutes and keeps pointers: it gets copies, with a name in front as argv has. The
    // words -json and -mtu are the long options where an option may stand, not where a value does
    // (--file -json names a file).
    std::vector<std::string> words{"ramblet-ping"};
    bool ended = false;
    bool isValue = false;
    for (const std::string_view arg : args) {
        const bool optionPlace = !ended && !isValue;
        ended = ended || (optionPlace && arg == "--");
        words.emplace_back(optionPlace && (arg == "-json" || arg == "-mtu") ? "-" + std::string(arg) : std::string(arg));
        isValue = optionPlace && valueFollows(arg);
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    PingSettings settings;
    const std::string shorts = shortOptions();
    const std::vector<option> longs = longOptions();
    const int argc = static_cast<int>(words.size());
    bool intervalGiven = false;
    bool jsonGiven = false;
    bool formatGiven = false;
    bool flowsGiven = false;
    int othersThanCheck = 0;  // options other than --config-check
    optind = 0;  // 0, not 1: glibc starts afresh, so every call parses as the first did
    opterr = 0;
    for (;;) {
        const int key = ::getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), nullptr);
        if (key == -1) break;
        if (key == '?' || key == ':') {
            // A long option is passed over before it is refused; a short one is named by optopt.
            const std::string_view word = optind >= 1 && optind <= argc ? argv[static_cast<std::size_t>(optind - 1)] : "";
            return std::unexpected(refusal(static_cast<char>(key), optopt, word));
        }
        if (key == 'h') return std::unexpected(ArgsStop{ArgsStop::Kind::help, {}});
        if (key == 'V') return std::unexpected(ArgsStop{ArgsStop::Kind::version, {}});
        intervalGiven = intervalGiven || key == 'i';
        jsonGiven = jsonGiven || key == jsonOption;
        formatGiven = formatGiven || key == formatOption;
        flowsGiven = flowsGiven || key == flowsOption;
        othersThanCheck += key != configCheckOption;
        // -g START END, fping's range: an address without a length is a start, and the next word its end.
        if (key == 'g' && optarg && std::string_view(optarg).find('/') == std::string_view::npos) {
            const std::string start = optarg;
            if (optind >= argc) return usageError("-g " + printableHost(start) + ": missing END (-g PREFIX or -g START END)");
            const std::string end = argv[static_cast<std::size_t>(optind++)];
            const auto range = parseTargetRange(start, end);
            if (!range) return usageError("-g " + printableHost(start) + " " + printableHost(end) + ": " + range.error());
            settings.prefixes.push_back(rangeText(*range));
            continue;
        }
        if (const auto taken = take(settings, key, optarg ? std::string_view(optarg) : std::string_view()); !taken)
            return usageError(taken.error());
    }
    const std::span<char* const> rest(argv.data() + optind, static_cast<std::size_t>(argc - optind));
    // A check of a file of modules is all that is done.
    if (settings.configCheck && (othersThanCheck > 0 || !rest.empty()))
        return usageError("--config-check takes no other option and no HOST[:PORT]: it checks FILE and exits");
    if (settings.configCheck) return settings;
    if (settings.config && !settings.serve)
        return usageError("--config is for --serve (to check a file alone: --config-check FILE)");
    // What only a run of one target does would be ignored by the endpoint, not done.
    if (settings.serve && (settings.mtu || settings.flood || settings.preload))
        return usageError(std::string("--serve takes no ") + (settings.mtu ? "--mtu" : settings.flood ? "-f" : "-l") +
                          ": it is for a run of one target");
    // The endpoint answers over HTTP and writes nothing else.
    if (settings.serve && !settings.outputFile.empty())
        return usageError("--serve takes no --output: it answers each request over HTTP");
    // With targets of its own the endpoint probes them until stopped: nothing ends that run, and its
    // counters have no place for a pinned flow against fresh ports.
    const bool proberTargets = !rest.empty() || !settings.targetFile.empty() || !settings.prefixes.empty();
    if (settings.serve && proberTargets && (settings.count || settings.deadline.count() || settings.fresh))
        return usageError(std::string("--serve takes no ") +
                          (settings.count ? "-c" : settings.deadline.count() ? "-w" : "--fresh") +
                          " with targets: it probes them until stopped");
    if (const auto refused = settings.serve ? fpingHabitsRefusal(settings) : std::nullopt) return usageError(*refused);
    if (settings.serve && !proberTargets) return settings;
    if (!settings.serve && !proberTargets) return usageError("missing HOST[:PORT]");
    if (settings.ipv4Only && settings.ipv6Only) return usageError("-4 and -6 exclude each other");
    if (jsonGiven && formatGiven && settings.format != OutputFormat::json)
        return usageError("--json and --format=" + std::string(formatName(settings.format)) + " exclude each other");
    if (jsonGiven) settings.format = OutputFormat::json;
    // The search ends in a payload size and what limits it, which neither format has a place for.
    if (settings.mtu && (settings.format == OutputFormat::prometheus || settings.format == OutputFormat::jsonLines))
        return usageError("--mtu and --format=" + std::string(formatName(settings.format)) +
                          " exclude each other: the search's finding is written as text or json");
    const SourceKind source = sourceKind(settings.source);
    if (settings.ipv4Only && source == SourceKind::ipv6)
        return usageError("-I: " + settings.source + " is an IPv6 address, and -4 asks for IPv4");
    if (settings.ipv6Only && source == SourceKind::ipv4)
        return usageError("-I: " + settings.source + " is an IPv4 address, and -6 asks for IPv6");
    if ((settings.ipv4Only || source == SourceKind::ipv4) && settings.size > maxPayloadIPv4)
        return usageError(payloadTooLarge(settings.size, maxPayloadIPv4));
    // A flood without an interval goes at the pace of the replies, 10 ms at the slowest.
    if (settings.flood && !intervalGiven) settings.interval = nanoseconds(0);
    for (const char* word : rest) {
        const auto target = parseTarget(word);
        if (!target) return usageError("invalid target " + quote(word) + ": " + target.error());
        settings.targets.push_back(*target);
    }
    if (flowsGiven && settings.fresh) return usageError("--flows and --fresh exclude each other");
    if (settings.sourcePort && *settings.sourcePort + settings.flows - 1 > 65535)
        return usageError("--source-port " + std::to_string(*settings.sourcePort) + " with --flows " +
                          std::to_string(settings.flows) + " goes past port 65535");
    // What a run of several targets or flows does not do: search, flood, or send at once.
    if (isFleetRun(settings)) {
        const char* oneOnly = settings.mtu ? "--mtu" : settings.flood ? "-f" : settings.preload ? "-l" : nullptr;
        if (oneOnly)
            return usageError(std::string(oneOnly) +
                              " takes one target and one flow, not several targets, --file, -g, -m, --flows or --fresh");
    }
    if (const auto refused = fpingHabitsRefusal(settings)) return usageError(*refused);
    return settings;
}

std::vector<std::string> argsOf(const PingSettings& s) {
    // Attached, so that a name that looks like an option word stays the value.
    if (s.configCheck) return {"--config-check=" + *s.configCheck};
    std::vector<std::string> args{"-c",         std::to_string(s.count),  "-i", durationText(s.interval),
                                  "-W",         durationText(s.wait),     "-w", durationText(s.deadline),
                                  "-s",         std::to_string(s.size)};
    if (s.quiet) args.emplace_back("-q");
    if (s.format != OutputFormat::text) args.push_back("--format=" + std::string(formatName(s.format)));
    // Attached, so that a name that looks like an option word stays the value.
    if (!s.outputFile.empty()) args.push_back("--output=" + s.outputFile);
    if (s.mtu) args.emplace_back("--mtu");
    if (s.ipv4Only) args.emplace_back("-4");
    if (s.ipv6Only) args.emplace_back("-6");
    if (s.timestamps) args.emplace_back("-D");
    if (s.reportUnanswered) args.emplace_back("-O");
    if (s.flood) args.emplace_back("-f");  // after -i, which is always written: the interval stays as it was
    if (s.preload) args.insert(args.end(), {"-l", std::to_string(s.preload)});
    // Attached, so that a source that looks like an option word (-json) stays the value.
    if (!s.source.empty()) args.push_back("-I" + s.source);
    if (s.ttl) args.insert(args.end(), {"-t", std::to_string(*s.ttl)});
    if (s.tos) args.insert(args.end(), {"-Q", std::to_string(*s.tos)});
    if (s.sourcePort) args.insert(args.end(), {"--source-port", std::to_string(*s.sourcePort)});
    // Attached, so that a name that looks like an option word stays the value.
    if (!s.targetFile.empty()) args.push_back("--file=" + s.targetFile);
    for (const std::string& prefix : s.prefixes) {
        // A range is written as the two words it was given in.
        const auto range = parseTargetRangeText(prefix);
        if (prefix.find('/') != std::string::npos || !range) {
            args.push_back("-g" + prefix);
            continue;
        }
        const auto [start, end] = rangeWords(*range);
        args.insert(args.end(), {"-g" + start, end});
    }
    if (s.allAddresses) args.emplace_back("-m");
    if (s.rate != defaultFleetRate) args.insert(args.end(), {"--rate", std::to_string(s.rate)});
    if (s.flows != 1) args.insert(args.end(), {"--flows", std::to_string(s.flows)});
    if (s.fresh) args.emplace_back("--fresh");
    if (s.alive) args.emplace_back("-a");
    if (s.unreach) args.emplace_back("-u");
    if (s.vcount) args.insert(args.end(), {"-C", std::to_string(s.vcount)});
    if (s.retry) args.insert(args.end(), {"--retry", std::to_string(*s.retry)});
    for (const std::string& prefix : s.allow) args.push_back("--allow=" + prefix);
    if (s.maxProbes != 64) args.insert(args.end(), {"--max-probes", std::to_string(s.maxProbes)});
    if (s.config) args.push_back("--config=" + *s.config);
    if (s.serve) {
        args.push_back("--serve=" + *s.serve);
        if (s.targets.empty()) return args;
    }
    args.emplace_back("--");
    for (const PingTarget& target : s.targets) args.push_back(targetText(target));
    return args;
}

bool isTargetList(const PingSettings& s) {
    return s.targets.size() != 1 || !s.targetFile.empty() || !s.prefixes.empty() || s.allAddresses;
}

std::int64_t probesPerTarget(const PingSettings& s) {
    if (s.vcount) return s.vcount;
    if (s.retry) return *s.retry + 1;
    return s.count;
}

bool isFleetRun(const PingSettings& s) {
    return s.targets.size() != 1 || !s.targetFile.empty() || !s.prefixes.empty() || s.allAddresses || s.flows > 1 ||
           s.fresh;
}

std::string pingUsageText(std::string_view programName) {
    std::string text = "Usage: " + std::string(programName) + " [OPTION...] HOST[:PORT]...\n" +
                       "Sends numbered UDP probes to echo services and reports each reply, then loss and round trips.\n"
                       "PORT is " + std::to_string(defaultPort) + " unless given; write an IPv6 address as [ADDRESS]:PORT.\n\n";
    for (const PingOption& option : pingOptions) {
        std::string line = option.key < 256 ? std::string("  -") + static_cast<char>(option.key) : "     ";
        if (option.longName) line += std::string(option.key < 256 ? ", " : " ") + "--" + option.longName;
        // A value is attached to the long name with '=', and follows a letter alone after a blank.
        if (option.valueName) {
            line += option.longName ? '=' : ' ';
            line += option.valueName;
        }
        line.resize(std::max<std::size_t>(line.size() + 2, 30), ' ');
        text += line + option.help + "\n";
    }
    text += "\nDURATION is a number with ns, us, ms, s, m or h, or bare seconds (10ms, 1.5s, 2), at most " +
            std::string(longestDurationText) + ".\nBYTES is " + std::to_string(probeHeaderSize) + " to " +
            std::to_string(maxPayloadIPv4) + " over IPv4, to " + std::to_string(maxPayloadIPv6) + " over IPv6.\n";
    return text;
}

}  // namespace ramblet
