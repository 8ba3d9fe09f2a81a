// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "defaults.hpp"
#include "limits.hpp"
#include "pingtarget.hpp"
#include "udpsizes.hpp"

namespace ramblet {

// Probes per second over all targets of a run of several, unless --rate says otherwise.
inline constexpr std::int64_t defaultFleetRate = 1000;
inline constexpr std::int64_t mostFleetRate = 1'000'000;

// The most probes per target -C lists, and the most round trips a run keeps for it over all its
// targets (8 bytes each), so that -C on a large prefix is refused rather than filling memory.
inline constexpr std::int64_t mostVcount = 10'000;
inline constexpr std::uint64_t mostVcountRoundTrips = 1U << 22;
// The most --retry takes: past it a target that never answers is a run until -w or Ctrl-C.
inline constexpr std::int64_t mostRetries = 1'000;

// How a run is printed: lines as ping prints them, one JSON object at the end, the Prometheus
// text format at the end, or a JSON object per event as it happens.
enum class OutputFormat { text, json, prometheus, jsonLines };

// The word --format takes for `format`: "text", "json", "prometheus", "json-lines".
std::string_view formatName(OutputFormat format);

// What ramblet-ping was asked to do.
struct PingSettings {
    std::int64_t count = 0;  // 0: until interrupted
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
    std::int64_t size = 64;
    std::chrono::nanoseconds wait = std::chrono::seconds(1);
    std::chrono::nanoseconds deadline{0};  // 0: none
    bool quiet = false;
    OutputFormat format = OutputFormat::text;  // --json is --format=json
    std::string outputFile;  // --output: written in place of this file once whole; empty: standard output
    bool mtu = false;
    bool ipv4Only = false;
    bool ipv6Only = false;
    bool timestamps = false;          // -D: a [seconds.micro] stamp before each line
    bool reportUnanswered = false;    // -O: a line when a probe's wait runs out unanswered
    bool flood = false;               // -f: the next probe on a reply or after 10 ms, dots for lines
                                      // (without -i the parser sets interval to 0; with -i it stays)
    std::int64_t preload = 0;         // -l: probes sent at once at the start
    std::string source;               // -I: source address or interface name; empty: the kernel's choice
    std::optional<int> ttl;           // -t: hop limit of the probes
    std::optional<int> tos;           // -Q: DSCP/ECN byte (traffic class over IPv6) of the probes
    std::optional<std::uint16_t> sourcePort;  // --source-port
    // Targets as typed, in order; with --file and -g perhaps none.
    std::vector<PingTarget> targets;
    std::string targetFile;            // --file: a list of targets, "-" for standard input; empty: none
    std::vector<std::string> prefixes;  // -g: every address of each, written as prefixText writes it
    bool allAddresses = false;         // -m: every address a name resolves to, not only the first
    std::int64_t rate = defaultFleetRate;  // --rate: probes per second over all targets of a run of several
    int flows = 1;                     // --flows: source ports per target, taken in turn
    bool fresh = false;                // --fresh: one pinned flow against a new source port per probe
    // fping's habits. -a/-u: after the run, the targets that answered (-a) or did not (-u), one a
    // line, and nothing else on standard output.
    bool alive = false;
    bool unreach = false;
    std::int64_t vcount = 0;           // -C: probes per target, each one's round trip listed at the end; 0: none
    std::optional<std::int64_t> retry;  // --retry: each target probed until its first reply, at most N+1 times
    // The probe endpoint instead of a run: where it listens ([ADDRESS]:PORT, as typed), the
    // prefixes it may probe (as typed; none: every target refused) and its probes at once.
    std::optional<std::string> serve;
    std::vector<std::string> allow;
    std::int64_t maxProbes = 64;
    std::optional<std::string> config;  // --config: the endpoint's file of modules
    // --config-check: a file of modules to check, instead of anything else.
    std::optional<std::string> configCheck;
};

// A run of many targets or flows, as against the one target and flow of a plain run: decided by
// the command line alone, so that the same command always prints in the same shape.
bool isFleetRun(const PingSettings& settings);

// A command line that lists its targets (several typed, --file, -g, -m): it is shown as a run of
// several targets even when the list holds one.
bool isTargetList(const PingSettings& settings);

// Probes per target the run asks for: -c, -C, or --retry's tries; 0: until stopped.
std::int64_t probesPerTarget(const PingSettings& settings);

// Why the command line does not lead to a run: help or the version was asked for, or it is
// wrong, with one line saying how.
struct ArgsStop {
    enum class Kind { help, version, usage };
    Kind kind = Kind::usage;
    std::string message;  // for a usage error
    bool tryHelp = false;  // an option not known: the usage error is followed by where help is
};

// What -I names: an IPv4 address, an IPv6 address (perhaps with a zone after '%'), or an
// interface; invalid when it is none of these.
enum class SourceKind { ipv4, ipv6, interface, invalid };
SourceKind sourceKind(std::string_view source);

// The command-line error for a payload larger than the family carries.
std::string payloadTooLarge(std::int64_t size, std::int64_t most);

// The arguments after the program's name, as ping takes them: short options cluster and take
// attached values (-qc5), long ones take "=" or the next argument, options may follow the target,
// "--" ends them. The words -json and -mtu are taken as --json and --mtu.
std::expected<PingSettings, ArgsStop> parsePingArgs(std::span<const std::string_view> args);

// The arguments that give `settings` back, for checking that a parse loses nothing.
std::vector<std::string> argsOf(const PingSettings& settings);

std::string pingUsageText(std::string_view programName);

}  // namespace ramblet
