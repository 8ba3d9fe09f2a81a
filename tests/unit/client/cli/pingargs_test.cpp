// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "pingargs.hpp"
#include "saturating.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

// Takes the words by value so that a braced list in a test case can build the vector. The result
// is either the parsed settings or an ArgsStop, which carries a kind (usage, help or version in
// the tests below), a message and, for unknown options, tryHelp.
std::expected<PingSettings, ArgsStop> parse(std::vector<std::string_view> args) { return parsePingArgs(args); }

// Command lines as ping users type them, each to the settings it must give.
TEST(PingArguments, PingsFormsGiveTheirSettings) {
    // A command line and a predicate over the settings it must parse to; each predicate checks
    // only the fields its case is about, so the rest of PingSettings is free to hold anything.
    struct Case {
        std::vector<std::string_view> args;
        std::function<bool(const PingSettings&)> holds;
    };
    // Every entry must parse. The forms cover bundled short letters ("-qc5" is -q plus -c 5), a
    // value attached or given as the next word, long names cut short while still unambiguous
    // ("--cou=4"), the last of repeated options winning, and "--" ending the options so that
    // "-json" after it is a host. A word that follows an option taking a value is that value, even
    // when it looks like an option.
    const Case cases[] = {
        {{"-c1", "host"}, [](const PingSettings& s) { return s.count == 1; }},
        {{"-c", "1", "host"}, [](const PingSettings& s) { return s.count == 1; }},
        {{"-W1", "host"}, [](const PingSettings& s) { return s.wait == 1s; }},
        {{"-W", "0.2", "host"}, [](const PingSettings& s) { return s.wait == 200ms; }},
        {{"-qc", "5", "host"}, [](const PingSettings& s) { return s.quiet && s.count == 5; }},
        {{"-qc5", "host"}, [](const PingSettings& s) { return s.quiet && s.count == 5; }},
        {{"host", "-q"}, [](const PingSettings& s) { return s.quiet && s.targets.at(0).host == "host"; }},
        {{"host", "-c", "3", "-i", "0.2"}, [](const PingSettings& s) { return s.count == 3 && s.interval == 200ms; }},
        {{"-i10ms", "-s1400", "-w5", "host"},
         [](const PingSettings& s) { return s.interval == 10ms && s.size == 1400 && s.deadline == 5s; }},
        {{"--count=3", "--interval", "10ms", "--timeout=2s", "--deadline=1m", "--size", "100", "--quiet", "host"},
         [](const PingSettings& s) {
             // Durations take unit suffixes: "10ms", "2s", "1m" (one minute); --timeout sets the
             // same wait field as -W.
             return s.count == 3 && s.interval == 10ms && s.wait == 2s && s.deadline == 1min && s.size == 100 && s.quiet;
         }},
        {{"--cou=4", "host"}, [](const PingSettings& s) { return s.count == 4; }},  // a long name cut short, as GNU tools take it
        {{"-json", "host"}, [](const PingSettings& s) { return s.format == OutputFormat::json && !s.mtu; }},
        {{"--json", "host"}, [](const PingSettings& s) { return s.format == OutputFormat::json; }},
        {{"-mtu", "-json", "host"}, [](const PingSettings& s) { return s.mtu && s.format == OutputFormat::json; }},
        {{"--format", "text", "host"}, [](const PingSettings& s) { return s.format == OutputFormat::text; }},
        {{"--format=json", "host"}, [](const PingSettings& s) { return s.format == OutputFormat::json; }},
        {{"--format=prometheus", "host"}, [](const PingSettings& s) { return s.format == OutputFormat::prometheus; }},
        {{"--format", "json-lines", "host"}, [](const PingSettings& s) { return s.format == OutputFormat::jsonLines; }},
        {{"--json", "--format=json", "host"}, [](const PingSettings& s) { return s.format == OutputFormat::json; }},
        {{"--format=prometheus", "--format=text", "host"},  // the last one given, as for every option
         [](const PingSettings& s) { return s.format == OutputFormat::text; }},
        {{"--mtu", "--format=json", "host"}, [](const PingSettings& s) { return s.mtu && s.format == OutputFormat::json; }},
        {{"--form=json-lines", "-qf", "host"},
         [](const PingSettings& s) { return s.format == OutputFormat::jsonLines && s.quiet && s.flood; }},
        {{"host", "--mtu"}, [](const PingSettings& s) { return s.mtu; }},
        {{"-4n", "host"}, [](const PingSettings& s) { return s.ipv4Only && !s.ipv6Only; }},
        {{"--ipv6", "[::1]:7"}, [](const PingSettings& s) { return s.ipv6Only && s.targets.at(0).host == "::1" && s.targets.at(0).port == 7; }},
        {{"-c", "010", "host"}, [](const PingSettings& s) { return s.count == 10; }},  // decimal, as ping reads it
        {{"--", "-host"}, [](const PingSettings& s) { return s.targets.at(0).host == "-host"; }},
        {{"-c", "2", "--", "-json"}, [](const PingSettings& s) { return s.format == OutputFormat::text && s.targets.at(0).host == "-json"; }},
        {{"host"},
         [](const PingSettings& s) {
             // The defaults for a bare host: count 0, interval and wait of 1s, no deadline, size
             // 64, text output, port 9596 when the target names none, no source, and ttl, tos and
             // source port unset.
             return s.count == 0 && s.interval == 1s && s.wait == 1s && s.deadline == 0s && s.size == 64 && !s.quiet &&
                    s.format == OutputFormat::text && !s.mtu && s.targets.at(0).host == "host" && s.targets.at(0).port == 9596 && !s.timestamps &&
                    !s.reportUnanswered && !s.flood && s.preload == 0 && s.source.empty() && !s.ttl && !s.tos &&
                    !s.sourcePort;
         }},
        {{"-t1", "host"}, [](const PingSettings& s) { return s.ttl == 1; }},
        {{"--ttl=255", "host"}, [](const PingSettings& s) { return s.ttl == 255; }},
        {{"-Q", "0xb8", "host"}, [](const PingSettings& s) { return s.tos == 0xb8; }},
        {{"-Q0XFF", "host"}, [](const PingSettings& s) { return s.tos == 255; }},
        {{"-Q", "184", "host"}, [](const PingSettings& s) { return s.tos == 184; }},
        {{"-Q", "010", "host"}, [](const PingSettings& s) { return s.tos == 10; }},  // decimal, not octal
        {{"--tos", "0", "host"}, [](const PingSettings& s) { return s.tos == 0; }},
        {{"-I", "lo", "host"}, [](const PingSettings& s) { return s.source == "lo"; }},
        {{"-I", "127.0.0.1", "host"}, [](const PingSettings& s) { return s.source == "127.0.0.1" && !s.ipv4Only; }},
        {{"-I::1", "host"}, [](const PingSettings& s) { return s.source == "::1"; }},
        {{"-I", "fe80::1%eth0", "host"}, [](const PingSettings& s) { return s.source == "fe80::1%eth0"; }},
        {{"-4", "-I", "192.0.2.1", "host"}, [](const PingSettings& s) { return s.source == "192.0.2.1" && s.ipv4Only; }},
        {{"-I", "veth-a.100", "host"}, [](const PingSettings& s) { return s.source == "veth-a.100"; }},
        // A source that reads as an option word is still the value it is attached to.
        {{"-I-json", "host"}, [](const PingSettings& s) { return s.source == "-json" && s.format == OutputFormat::text; }},
        // ... or given as the next word: the value of the option before it, not an option.
        {{"-I", "-json", "host"}, [](const PingSettings& s) { return s.source == "-json" && s.format == OutputFormat::text; }},
        {{"-qI", "-mtu", "host"}, [](const PingSettings& s) { return s.source == "-mtu" && !s.mtu && s.quiet; }},
        {{"--file", "-json"}, [](const PingSettings& s) { return s.targetFile == "-json" && s.format == OutputFormat::text; }},
        {{"--fil", "-json"}, [](const PingSettings& s) { return s.targetFile == "-json" && s.format == OutputFormat::text; }},
        {{"--quiet", "-json", "host"}, [](const PingSettings& s) { return s.quiet && s.format == OutputFormat::json; }},
        {{"-c3", "-json", "host"}, [](const PingSettings& s) { return s.count == 3 && s.format == OutputFormat::json; }},
        {{"-l3", "host"}, [](const PingSettings& s) { return s.preload == 3; }},
        {{"--preload", "65536", "host"}, [](const PingSettings& s) { return s.preload == 65536; }},
        {{"-fc", "100", "host"}, [](const PingSettings& s) { return s.flood && s.count == 100 && s.interval == 0s; }},
        {{"-f", "-i", "5ms", "host"}, [](const PingSettings& s) { return s.flood && s.interval == 5ms; }},
        {{"-i", "2", "--flood", "host"}, [](const PingSettings& s) { return s.flood && s.interval == 2s; }},
        {{"-DO", "host"}, [](const PingSettings& s) { return s.timestamps && s.reportUnanswered && !s.flood; }},
        {{"host", "-D"}, [](const PingSettings& s) { return s.timestamps && !s.reportUnanswered; }},
        {{"--source-port", "40000", "host"}, [](const PingSettings& s) { return s.sourcePort == 40000; }},
        {{"--source-port=80", "host"}, [](const PingSettings& s) { return s.sourcePort == 80; }},  // warned at the run
        {{"-qDOfl5", "-t64", "-Q0x10", "-Ilo", "--source-port", "1", "host"},
         [](const PingSettings& s) {
             // One word bundles -q, -D, -O, -f and -l, and -l, the only letter there that takes a
             // value, takes the rest of the word, "5". "-Q0x10" reads as hex, 16, while "-Q",
             // "010" above reads as decimal 10.
             return s.quiet && s.timestamps && s.reportUnanswered && s.flood && s.preload == 5 && s.ttl == 64 &&
                    s.tos == 16 && s.source == "lo" && s.sourcePort == 1;
         }},
        // Many targets: any number of them, from lists and prefixes too, and the flows of each.
        {{"a", "b:7", "[::1]:8"},
         [](const PingSettings& s) {
             // Three typed targets make a fleet run, with a default rate of 1000 and one flow
             // each. "b:7" splits into host and port, and "[::1]:8" drops the brackets from the
             // host.
             return s.targets.size() == 3 && s.targets[1].host == "b" && s.targets[1].port == 7 &&
                    s.targets[2].host == "::1" && isFleetRun(s) && s.rate == 1000 && s.flows == 1 && !s.fresh;
         }},
        {{"host"}, [](const PingSettings& s) { return !isFleetRun(s); }},
        {{"--file", "list"}, [](const PingSettings& s) { return s.targets.empty() && s.targetFile == "list" && isFleetRun(s); }},
        {{"--file=-", "a"}, [](const PingSettings& s) { return s.targetFile == "-" && s.targets.size() == 1; }},
        {{"-g", "127.0.1.7/30:9596"},
         [](const PingSettings& s) { return s.prefixes == std::vector<std::string>{"127.0.1.4/30:9596"} && isFleetRun(s); }},
        {{"-g[2001:db8::/126]:7", "-g", "10.0.0.0/31"},
         [](const PingSettings& s) {
             return s.prefixes == std::vector<std::string>{"[2001:db8::/126]:7", "10.0.0.0/31:9596"};
         }},
        // fping's -g START END: the word after a start is its end, before a target or after one.
        {{"a", "-g", "10.0.0.1", "10.0.0.9:7", "b"},
         [](const PingSettings& s) {
             return s.prefixes == std::vector<std::string>{"10.0.0.1-10.0.0.9:7"} && s.targets.size() == 2 &&
                    s.targets[1].host == "b";
         }},
        {{"-g2001:db8::1", "2001:db8::4"},
         [](const PingSettings& s) { return s.prefixes == std::vector<std::string>{"[2001:db8::1-2001:db8::4]:9596"}; }},
        {{"-m", "name"}, [](const PingSettings& s) { return s.allAddresses && isFleetRun(s); }},
        {{"--all", "name"}, [](const PingSettings& s) { return s.allAddresses; }},
        {{"--rate", "50", "a", "b"}, [](const PingSettings& s) { return s.rate == 50; }},
        {{"--flows", "16", "host"}, [](const PingSettings& s) { return s.flows == 16 && isFleetRun(s); }},
        {{"--flows=64", "--source-port", "65472", "host"}, [](const PingSettings& s) { return s.flows == 64; }},
        {{"--fresh", "host"}, [](const PingSettings& s) { return s.fresh && s.flows == 1 && isFleetRun(s); }},
        {{"--fresh", "--source-port=40000", "-json", "host"},
         [](const PingSettings& s) { return s.fresh && s.sourcePort == 40000 && s.format == OutputFormat::json; }},
        {{"-mtu", "host"}, [](const PingSettings& s) { return s.mtu && !isFleetRun(s); }},
        // The endpoint's modules from a file, and a check of such a file alone.
        {{"--serve", ":9597", "--config", "/etc/ramblet-ping/exporter.yml"},
         [](const PingSettings& s) { return s.serve == ":9597" && s.config == "/etc/ramblet-ping/exporter.yml"; }},
        {{"--config-check=exporter.yml"},
         [](const PingSettings& s) { return s.configCheck == "exporter.yml" && !s.serve && !s.config && s.targets.empty(); }},
        {{"--config-check", "-json"}, [](const PingSettings& s) { return s.configCheck == "-json"; }},
        {{"--output", "/var/lib/prometheus/node-exporter/ramblet.prom", "--format=prometheus", "host"},
         [](const PingSettings& s) {
             // --output takes any path and combines with --format=prometheus.
             return s.outputFile == "/var/lib/prometheus/node-exporter/ramblet.prom" && s.format == OutputFormat::prometheus;
         }},
        // A name that looks like an option stays the value, written out again too.
        {{"--output=-json", "host"}, [](const PingSettings& s) { return s.outputFile == "-json" && s.format == OutputFormat::text; }},
    };
    // Runs every case: parse, check the predicate, then check that the settings survive being
    // written out and read back.
    for (const Case& c : cases) {
        std::string line;
        // The words joined by spaces, used only to name the case in failure messages.
        for (const auto arg : c.args) line += std::string(arg) + " ";
        const auto parsed = parse(c.args);
        // An ASSERT, because the predicate and argsOf below dereference the result; a case that
        // does not parse ends the test with that case's message.
        ASSERT_TRUE(parsed.has_value()) << line << ": " << parsed.error().message;
        EXPECT_TRUE(c.holds(*parsed)) << line;
        // Written out again, the settings read back the same.
        const std::vector<std::string> written = argsOf(*parsed);
        const auto again = parsePingArgs(std::vector<std::string_view>(written.begin(), written.end()));
        ASSERT_TRUE(again.has_value()) << line;
        EXPECT_EQ(argsOf(*again), written) << line;
    }
}

// Each command line must be refused with exactly this message. An option is quoted as 'x' when
// plain, and in double quotes with backslash escapes when it holds a quote, a backslash, a space
// or a control byte ("\x1b" for ESC), so every message stays one printable line. Range errors give
// the bound they break: -c at most 9223372036854775807, -s from 24 to 65527, and 65507 when -4 or
// an IPv4 -I fixes the family. Options that cannot go together are named in pairs.
TEST(PingArguments, EachErrorIsOneLineThatSaysWhatIsAllowed) {
    const std::pair<std::vector<std::string_view>, std::string> cases[] = {
        {{}, "missing HOST[:PORT]"},
        {{"-c", "2"}, "missing HOST[:PORT]"},
        {{"-x", "host"}, "invalid option -- 'x'"},
        {{"-qx", "host"}, "invalid option -- 'x'"},
        {{"--colour", "host"}, "unrecognized option '--colour'"},
        {{"--colour=red", "host"}, "unrecognized option '--colour'"},
        {{"--i", "host"}, "option '--i' is ambiguous"},
        {{"-\"", "host"}, "invalid option -- \"\\\"\""},
        {{"-\\", "host"}, "invalid option -- \"\\\\\""},
        {{"-'", "host"}, "invalid option -- \"'\""},
        {{"--co lour", "host"}, "unrecognized option \"--co lour\""},
        {{"--colour\x1b[2J", "host"}, "unrecognized option \"--colour\\x1b[2J\""},
        {{"-c"}, "option -c needs a value"},
        {{"host", "--count"}, "option -c needs a value"},
        {{"--json=yes", "host"}, "option --json takes no value"},
        {{"--quiet=1", "host"}, "option --quiet takes no value"},
        {{"-c", "-1", "host"}, "-c: -1 is below 0"},
        {{"-c", "two", "host"}, "-c: \"two\" is not a whole number"},
        {{"-c", "0x10", "host"}, "-c: \"0x10\" is not a whole number"},
        {{"-c", "99999999999999999999", "host"}, "-c: 99999999999999999999 is above 9223372036854775807"},
        {{"-s", "23", "host"}, "-s: 23 is below 24"},
        {{"-s", "65528", "host"}, "-s: 65528 is above 65527"},
        {{"-4", "-s", "65508", "host"}, "-s: 65508 is above 65507, the most a datagram of the family carries"},
        {{"-i", "soon", "host"}, "-i: \"soon\" is not a duration (such as 10ms, 1.5s or 2)"},
        {{"-i", "-10ms", "host"}, "-i: \"-10ms\" is not a duration (such as 10ms, 1.5s or 2)"},
        {{"-W", "0", "host"}, "-W: 0 is below 1ns"},
        {{"-w", "721h", "host"}, "-w: 721h is above 720h"},
        {{"-w", "9999999999s", "host"}, "-w: 9999999999s is above 720h"},
        {{"-4", "-6", "host"}, "-4 and -6 exclude each other"},
        {{"host:99999"}, "invalid target \"host:99999\": invalid port 99999"},
        {{"host:\x1b[2J"}, "invalid target \"host:\\x1b[2J\": invalid port \"\\x1b[2J\""},
        {{"host", "other:0"}, "invalid target \"other:0\": invalid port 0"},
        {{"--flows", "0", "host"}, "--flows: 0 is below 1"},
        {{"--flows=65", "host"}, "--flows: 65 is above 64"},
        {{"--flows", "2", "--fresh", "host"}, "--flows and --fresh exclude each other"},
        {{"--fresh", "--flows=1", "host"}, "--flows and --fresh exclude each other"},
        {{"--source-port", "65530", "--flows", "7", "host"}, "--source-port 65530 with --flows 7 goes past port 65535"},
        {{"--rate", "0", "a", "b"}, "--rate: 0 is below 1"},
        {{"--rate", "1000001", "a", "b"}, "--rate: 1000001 is above 1000000"},
        {{"--file="}, "--file: the name is empty"},
        {{"--config", "x.yml", "host"}, "--config is for --serve (to check a file alone: --config-check FILE)"},
        {{"--config-check", "x.yml", "--serve", ":9597"},
         "--config-check takes no other option and no HOST[:PORT]: it checks FILE and exits"},
        {{"--config-check", "x.yml", "--config", "y.yml"},
         "--config-check takes no other option and no HOST[:PORT]: it checks FILE and exits"},
        {{"--config-check", "x.yml", "host"}, "--config-check takes no other option and no HOST[:PORT]: it checks FILE and exits"},
        {{"--serve", ":9597", "--config="}, "--config: the name is empty"},
        {{"--config-check="}, "--config-check: the name is empty"},
        {{"--conf", "x.yml"}, "option '--conf' is ambiguous"},
        {{"--output=", "host"}, "--output: the name is empty"},
        {{"host", "--output"}, "option --output needs a value"},
        {{"--serve", ":9597", "--output", "metrics.prom"}, "--serve takes no --output: it answers each request over HTTP"},
        {{"-g", "10.0.0.0/15"}, "-g: \"10.0.0.0/15\": /15 holds more than 65536 addresses"},
        {{"-g", "[2001:db8::/111]:9596"}, "-g: \"[2001:db8::/111]:9596\": /111 holds more than 65536 addresses"},
        {{"-g", "10.0.0.1"}, "-g 10.0.0.1: missing END (-g PREFIX or -g START END)"},
        {{"-mtu", "a", "b"}, "--mtu takes one target and one flow, not several targets, --file, -g, -m, --flows or --fresh"},
        {{"-mtu", "-m", "a"}, "--mtu takes one target and one flow, not several targets, --file, -g, -m, --flows or --fresh"},
        {{"-f", "--flows", "2", "a"}, "-f takes one target and one flow, not several targets, --file, -g, -m, --flows or --fresh"},
        {{"-l", "3", "--fresh", "a"}, "-l takes one target and one flow, not several targets, --file, -g, -m, --flows or --fresh"},
        {{"-mtu", "--file", "list"}, "--mtu takes one target and one flow, not several targets, --file, -g, -m, --flows or --fresh"},
        {{"-c=5", "host"}, "-c: \"=5\" is not a whole number"},  // the Go form is gone
        {{"-t", "0", "host"}, "-t: 0 is below 1"},
        {{"-t256", "host"}, "-t: 256 is above 255"},
        {{"--ttl", "hops", "host"}, "-t: \"hops\" is not a whole number"},
        {{"-Q", "256", "host"}, "-Q: 256 is above 255"},
        {{"-Q", "0x100", "host"}, "-Q: 0x100 is above 255"},
        {{"-Q", "0xfffffffffffffffffff", "host"}, "-Q: 0xfffffffffffffffffff is above 255"},
        {{"-Q", "-1", "host"}, "-Q: -1 is below 0"},
        {{"-Q", "0x", "host"}, "-Q: \"0x\" is not a number (decimal, or hex after 0x)"},
        {{"-Q", "0x-1", "host"}, "-Q: \"0x-1\" is not a number (decimal, or hex after 0x)"},
        {{"-Q", "ef", "host"}, "-Q: \"ef\" is not a whole number"},
        {{"-l0", "host"}, "-l: 0 is below 1"},
        {{"-l", "65537", "host"}, "-l: 65537 is above 65536"},
        {{"--source-port", "0", "host"}, "--source-port: 0 is below 1"},
        {{"--source-port=65536", "host"}, "--source-port: 65536 is above 65535"},
        {{"-I", "", "host"}, "-I: \"\" is neither an address nor an interface name"},
        {{"-I", "a-name-too-long-for-linux", "host"}, "-I: \"a-name-too-long-for-linux\" is neither an address nor an interface name"},
        {{"-I", "eth/0", "host"}, "-I: \"eth/0\" is neither an address nor an interface name"},
        {{"-I", "..", "host"}, "-I: \"..\" is neither an address nor an interface name"},
        {{"-I", "e\x1b[2J", "host"}, "-I: \"e\\x1b[2J\" is neither an address nor an interface name"},
        {{"-I", "fe80::zz", "host"}, "-I: \"fe80::zz\" is not an IPv6 address"},
        {{"-I", "fe80::1%", "host"}, "-I: \"fe80::1%\" is not an IPv6 address"},
        {{"-4", "-I", "::1", "host"}, "-I: ::1 is an IPv6 address, and -4 asks for IPv4"},
        {{"-I", "127.0.0.1", "-6", "host"}, "-I: 127.0.0.1 is an IPv4 address, and -6 asks for IPv6"},
        {{"-I", "127.0.0.1", "-s", "65508", "host"}, "-s: 65508 is above 65507, the most a datagram of the family carries"},
        {{"-I"}, "option -I needs a value"},
        {{"host", "--source-port"}, "option --source-port needs a value"},
        {{"--flood=yes", "host"}, "option --flood takes no value"},
        {{"--t=1", "host"}, "option '--t' is ambiguous"},
        {{"-fl", "host"}, "-l: \"host\" is not a whole number"},  // a letter that takes a value takes the next word
        {{"--format=xml", "host"}, "--format: \"xml\" is not a format (text, json, prometheus or json-lines)"},
        {{"--format", "JSON", "host"}, "--format: \"JSON\" is not a format (text, json, prometheus or json-lines)"},
        {{"--format="}, "--format: \"\" is not a format (text, json, prometheus or json-lines)"},
        {{"host", "--format"}, "option --format needs a value"},
        {{"--f", "host"}, "option '--f' is ambiguous"},
        {{"--json", "--format=prometheus", "host"}, "--json and --format=prometheus exclude each other"},
        {{"--format=text", "-json", "host"}, "--json and --format=text exclude each other"},
        {{"--format=json-lines", "--json", "host"}, "--json and --format=json-lines exclude each other"},
        {{"--mtu", "--format=prometheus", "host"},
         "--mtu and --format=prometheus exclude each other: the search's finding is written as text or json"},
        {{"--format=json-lines", "-mtu", "host"},
         "--mtu and --format=json-lines exclude each other: the search's finding is written as text or json"},
    };
    // Every case must fail, with the kind usage and exactly its message; the message doubles as
    // the case's name in the first two checks.
    for (const auto& [args, message] : cases) {
        const auto parsed = parse(args);
        ASSERT_FALSE(parsed.has_value()) << message;
        EXPECT_EQ(parsed.error().kind, ArgsStop::Kind::usage) << message;
        EXPECT_EQ(parsed.error().message, message);
    }
    // -h gives help even with an unknown -x after it, and even after a valid "-c 1".
    EXPECT_EQ(parse({"-c", "1", "-h", "-x"}).error().kind, ArgsStop::Kind::help);
    EXPECT_EQ(parse({"--help"}).error().kind, ArgsStop::Kind::help);
    // -V and --version give the version kind, even after a host.
    EXPECT_EQ(parse({"-V"}).error().kind, ArgsStop::Kind::version);
    EXPECT_EQ(parse({"host", "--version"}).error().kind, ArgsStop::Kind::version);
}

// Each fragment includes its leading indent and its trailing space, so it matches only an option
// line of the help. Options without a short letter are indented six spaces, to line up with the
// "-x, " column. An option whose line is missing fails here.
TEST(PingArguments, UsageListsEveryOptionBothWays) {
    const std::string usage = pingUsageText("ramblet-ping");
    EXPECT_TRUE(usage.starts_with("Usage: ramblet-ping [OPTION...] HOST[:PORT]...\n")) << usage;
    for (const std::string_view line :
         {"  -c, --count=N ", "  -W, --timeout=DURATION ", "  -q, --quiet ", "      --json ", "      --format=FORMAT ", "      --output=FILE ", "      --mtu ", "  -h, --help ",
          "  -V, --version ", "  -D ", "  -O ", "  -f, --flood ", "  -l, --preload=N ", "  -I ADDRESS|INTERFACE ",
          "  -t, --ttl=TTL ", "  -Q, --tos=TOS ", "      --source-port=PORT ", "      --file=FILE ", "  -g, --generate=PREFIX ", "  -m, --all ", "      --rate=N ", "      --flows=N ", "      --fresh ",
          "  -a, --alive ", "  -u, --unreach ", "  -C, --vcount=N ", "      --retry=N "})
        EXPECT_NE(usage.find(line), std::string::npos) << line;
    // Every format's name, as formatName spells it, must appear somewhere in the usage text.
    for (const OutputFormat format : {OutputFormat::text, OutputFormat::json, OutputFormat::prometheus, OutputFormat::jsonLines})
        EXPECT_NE(usage.find(formatName(format)), std::string::npos) << formatName(format);
}

// fping's options: what each gives, what the run then sends per target, and that they read back
// the same when written out again.
TEST(PingArguments, FpingsHabitsGiveTheirSettings) {
    // Like the case above, with the number of probes the run sends to each target, as
    // probesPerTarget derives it from the settings.
    struct Case {
        std::vector<std::string_view> args;
        std::function<bool(const PingSettings&)> holds;
        std::int64_t probes;  // per target
    };
    // Probes per target: 0 with no count given, as -c gives 2 and -C N gives N, while --retry N
    // gives N+1 (0 gives 1, 3 gives 4, "--re=2" gives 3). "-C 2 -c 0" is accepted, while "-C 2 -c
    // 3" is refused in the next test.
    const Case cases[] = {
        {{"-a", "-g", "127.0.0.0/30"}, [](const PingSettings& s) { return s.alive && !s.unreach; }, 0},
        {{"--unreach", "-c", "2", "a", "b"}, [](const PingSettings& s) { return s.unreach && !s.alive; }, 2},
        {{"-au", "a"}, [](const PingSettings& s) { return s.alive && s.unreach; }, 0},
        {{"-C3", "a"}, [](const PingSettings& s) { return s.vcount == 3 && s.count == 0; }, 3},
        {{"--vcount=5", "-a", "a", "b"}, [](const PingSettings& s) { return s.vcount == 5 && s.alive; }, 5},
        {{"-C", "2", "-c", "0", "a"}, [](const PingSettings& s) { return s.vcount == 2; }, 2},
        {{"--retry", "0", "a"}, [](const PingSettings& s) { return s.retry == 0; }, 1},
        {{"--retry=3", "-a", "--file", "-"}, [](const PingSettings& s) { return s.retry == 3 && s.alive; }, 4},
        {{"--re=2", "a"}, [](const PingSettings& s) { return s.retry == 2; }, 3},
        // -r stays ping's and is no retry: refused below.
    };
    // The same checks as the ping forms above, plus the probes per target; a failed read-back also
    // prints the error message.
    for (const Case& c : cases) {
        std::string line;
        for (const auto arg : c.args) line += std::string(arg) + " ";
        const auto parsed = parse(c.args);
        ASSERT_TRUE(parsed.has_value()) << line << ": " << parsed.error().message;
        EXPECT_TRUE(c.holds(*parsed)) << line;
        EXPECT_EQ(probesPerTarget(*parsed), c.probes) << line;
        const std::vector<std::string> written = argsOf(*parsed);
        const auto again = parsePingArgs(std::vector<std::string_view>(written.begin(), written.end()));
        ASSERT_TRUE(again.has_value()) << line << ": " << again.error().message;
        EXPECT_EQ(argsOf(*again), written) << line;
    }
}

// Pairs of known options that exclude each other. Each message gives the reason, and none sends
// the user to the help.
TEST(PingArguments, FpingsHabitsRefuseWhatTheyCannotDoTogether) {
    // --retry refuses both -c and -C, and -C refuses --flows and --fresh, because it lists one
    // round trip per probe. -a and -u refuse structured formats. --serve refuses the fping list
    // options.
    const std::pair<std::vector<std::string_view>, std::string> cases[] = {
        {{"-C", "0", "a"}, "-C: 0 is below 1"},
        {{"-C", "10001", "a"}, "-C: 10001 is above 10000"},
        {{"--retry", "-1", "a"}, "--retry: -1 is below 0"},
        {{"--retry", "1001", "a"}, "--retry: 1001 is above 1000"},
        {{"-C", "2", "-c", "3", "a"}, "-c and -C exclude each other: -C N sends N probes to each target"},
        {{"--retry", "2", "-c", "3", "a"}, "--retry and -c exclude each other: --retry N sends up to N+1"},
        {{"--retry", "2", "-C", "3", "a"}, "--retry and -C exclude each other: --retry N sends up to N+1"},
        {{"-a", "--json", "a"}, "-a and --format=json exclude each other: -a prints the targets' names, one a line"},
        {{"-u", "--format=prometheus", "a"},
         "-u and --format=prometheus exclude each other: -u prints the targets' names, one a line"},
        {{"-a", "--serve", ":9"}, "--serve takes no -a: it answers each request over HTTP"},
        {{"-C", "2", "--serve", ":9", "a"}, "--serve takes no -C: it answers each request over HTTP"},
        {{"--retry", "1", "--mtu", "a"}, "--mtu and --retry exclude each other: the search probes no list"},
        {{"-C", "2", "--flows", "2", "a"}, "-C and --flows exclude each other: -C lists one round trip per probe of each target"},
        {{"-C", "2", "--fresh", "a"}, "-C and --fresh exclude each other: -C lists one round trip per probe of each target"},
    };
    // Each case must fail with exactly its message and with tryHelp false; its kind is not checked
    // here.
    for (const auto& [args, message] : cases) {
        const auto parsed = parse(args);
        ASSERT_FALSE(parsed.has_value()) << message;
        EXPECT_EQ(parsed.error().message, message);
        // tryHelp is false because the message already says what is allowed.
        EXPECT_FALSE(parsed.error().tryHelp) << message;
    }
}

// An option not known sends the user to the help; a value that is wrong says what is right instead.
TEST(PingArguments, AnOptionNotKnownPointsToTheHelp) {
    // tryHelp is true for options not known at all: -r (which is ping's, not a retry), --zzz, -Z,
    // and long names cut so short that they fit several options, as "--i" does in the error table.
    for (const std::vector<std::string_view>& args :
         {std::vector<std::string_view>{"-r", "1", "a"}, {"--zzz", "a"}, {"-Z", "a"}, {"--v", "a"}, {"--i=1", "a"}})
        EXPECT_TRUE(parse(args).error().tryHelp) << args[0];
    // tryHelp is false for a missing value, a value that is not a number, a value given to a flag
    // that takes none, and an empty command line, which lacks HOST.
    for (const std::vector<std::string_view>& args :
         {std::vector<std::string_view>{"-c"}, {"-c", "x", "a"}, {"--json=1", "a"}, {}})
        EXPECT_FALSE(parse(args).error().tryHelp) << (args.empty() ? "" : args[0]);
}

// 720h is 2592000s and is accepted; one nanosecond more is refused. 9223372036s lies just under
// INT64_MAX nanoseconds (about 9223372036.85s), and 2562047h is INT64_MAX nanoseconds in whole
// hours (about 2562047.79h). Both are refused as above 720h, so no duration reaches the nanosecond
// range's limit.
TEST(PingBounds, DurationsStopAtThirtyDaysAndClockSumsSaturate) {
    const std::pair<std::string_view, bool> cases[] = {
        {"720h", true}, {"2592000s", true}, {"2592000.000000001s", false}, {"721h", false},
        {"9223372036s", false}, {"2562047h", false},
    };
    // Each text is tried with all three duration options: -i (interval), -W (wait) and -w
    // (deadline).
    for (const auto& [text, accepted] : cases)
        for (const std::string_view flag : {"-i", "-W", "-w"}) {
            const std::vector<std::string_view> args{flag, text, "host"};
            EXPECT_EQ(parsePingArgs(args).has_value(), accepted) << flag << " " << text;
        }
    // saturatingAdd clamps at the int64 limits instead of wrapping: INT64_MAX-5 plus 10 gives
    // INT64_MAX, and INT64_MIN+5 plus -10 gives INT64_MIN. Sums within range come back exact.
    EXPECT_EQ(saturatingAdd(INT64_MAX - 5, 10), INT64_MAX);
    EXPECT_EQ(saturatingAdd(INT64_MIN + 5, -10), INT64_MIN);
    EXPECT_EQ(saturatingAdd(5, 10), 15);
    // saturatingSub clamps the same way at the bottom: INT64_MIN+5 minus 10 gives INT64_MIN.
    EXPECT_EQ(saturatingSub(INT64_MIN + 5, 10), INT64_MIN);
    EXPECT_EQ(saturatingSub(10, 5), 5);
}

}  // namespace
}  // namespace ramblet
