// SPDX-License-Identifier: MIT
// Files of modules, good and bad: what a good one gives, and the one line ("FILE:LINE: why") that
// refuses a bad one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "moduleconfig.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

// Collects the module names in the order the parsed config holds them; the tests compare against
// file order, so a parser that sorted or hashed the names would fail here.
std::vector<std::string> namesOf(const ModuleConfig& config) {
    std::vector<std::string> names;
    for (const ProbeModule& module : config.modules) names.push_back(module.name);
    return names;
}

TEST(ModuleConfig, ReadsEveryKeyOfAGoodFile) {
    // parseModuleConfig takes the text and the name to show in faults, and returns an expected
    // whose error is one "FILE:LINE: why" line. The file sets every module key once in udp_echo,
    // gives a quoted name with a quoted count, and leaves bare with no value at all.
    const auto config = parseModuleConfig(R"(# Modules for the probe endpoint.
modules:
  udp_echo:
    count: 5
    interval: 20ms
    wait: 1.5s
    size: 1200
    flows: 4
    tos: 0xb8
    ttl: 64
    preferred_ip_family: ip6
    source_port: 40000
    max_loss: 0.05
    max_round_trip: 200ms
    overrides: [count, wait]
  "quoted name": {count: "7"}
  bare:
limits:
  probe_bytes: 100000
  bytes_per_second: 50000
)",
                                          "exporter.yml");
    // On failure the error is printed, so a broken parse shows its reason and not a bare false.
    ASSERT_TRUE(config.has_value()) << config.error();
    // The order is the file's: udp_echo, then "quoted name", then bare, although none of them is
    // sorted first by name.
    EXPECT_EQ(namesOf(*config), (std::vector<std::string>{"udp_echo", "quoted name", "bare"}));
    const ProbeModule& module = config->modules[0];
    // values.module carries the module's own name into the plan it fills, so a probe made from it
    // can tell which module it came from.
    EXPECT_EQ(module.values.module, "udp_echo");
    EXPECT_EQ(module.values.count, 5);
    EXPECT_EQ(module.values.interval, 20ms);
    // "1.5s" becomes 1500ms: a fractional number of seconds is scaled, not cut to whole seconds.
    EXPECT_EQ(module.values.wait, 1500ms);
    EXPECT_EQ(module.values.size, 1200);
    EXPECT_EQ(module.values.flows, 4);
    // Written in hex as 0xb8, the value is read as 184.
    EXPECT_EQ(module.values.tos, 0xb8);
    EXPECT_EQ(module.values.ttl, 64);
    EXPECT_EQ(module.values.preferredFamily, FamilyAsked::ipv6);
    EXPECT_EQ(module.values.sourcePort, 40000);
    EXPECT_EQ(module.values.conditions.maxLoss, 0.05);
    EXPECT_EQ(module.values.conditions.maxRoundTrip, 200ms);
    // overridesText lists the parameters a request may still change; [count, wait] gives "count,
    // wait".
    EXPECT_EQ(overridesText(module), "count, wait");
    // The quoted "7" is read as the number 7: a quoted scalar is parsed like an unquoted one.
    EXPECT_EQ(config->modules[1].values.count, 7);
    // A module with no keys has the default module's values, and lets a request change none.
    const ProbeModule& bare = config->modules[2];
    // 3 and 100ms are the default module's count and interval, which bare gets by having no keys.
    EXPECT_EQ(bare.values.count, 3);
    EXPECT_EQ(bare.values.interval, 100ms);
    EXPECT_EQ(overridesText(bare), "none");
    // The limits are read into SendLimits as unsigned counts, hence the u suffix on 100000 and
    // 50000.
    EXPECT_EQ(config->limits.probeBytes, 100000u);
    EXPECT_EQ(config->limits.bytesPerSecond, 50000u);
    // configText names each module, quoting the one with a space, then the module a request
    // without module= gets (the first here, as none is named default), then the two limits.
    EXPECT_EQ(configText(*config),
              "3 modules: udp_echo, \"quoted name\", bare (without module=: udp_echo); at most 100000 bytes a probe, "
              "50000 a second");
}

// What a file leaves out is the default: limits, overrides, every value.
TEST(ModuleConfig, LeavesTheDefaultsToWhatIsNotWritten) {
    // Each case is a file's text, the names it should give in order, and the overrides text of its
    // first module.
    const struct {
        std::string_view text;
        std::vector<std::string> names;
        std::string overrides;
    } cases[] = {
        {"modules:\n  default:\n", {"default"}, "none"},
        {"modules:\n  a: {}\n  default: {overrides: []}\n", {"a", "default"}, "none"},
        {"modules:\n  a:\n    overrides: [flows, size, wait, interval, count]\n", {"a"}, "count, interval, wait, size, flows"},
        {"---\nmodules:\n  a: {count: 1}\n...\n", {"a"}, "none"},
        // Anchors and aliases are YAML's own: a module may take another's values.
        {"modules:\n  a: &values {count: 9}\n  b: *values\n", {"a", "b"}, "none"},
    };
    // Only the first module's overrides are checked: in the second case that is "a", so "default"
    // with overrides: [] is checked only to be accepted and named.
    for (const auto& c : cases) {
        const auto config = parseModuleConfig(c.text, "f.yml");
        ASSERT_TRUE(config.has_value()) << c.text << ": " << config.error();
        EXPECT_EQ(namesOf(*config), c.names) << c.text;
        // The overrides text comes out in one fixed order, count, interval, wait, size, flows,
        // whatever order the file writes; the third case writes them flows first and still gets
        // that order.
        EXPECT_EQ(overridesText(config->modules.front()), c.overrides) << c.text;
        // Comparing with a fresh SendLimits{} keeps the test true to whatever the default limits
        // are, without repeating their numbers.
        EXPECT_EQ(config->limits.probeBytes, SendLimits{}.probeBytes) << c.text;
        EXPECT_EQ(config->limits.bytesPerSecond, SendLimits{}.bytesPerSecond) << c.text;
    }
}

// Every fault is refused with the file, the line it is on, and why, naming the module it is in.
TEST(ModuleConfig, RefusesABadFileWithItsLineAndWhy) {
    const std::string longName = "modules:\n  a:\n  " + std::string(129, 'n') + ":\n";
    // The fault shows only the first 32 bytes of the name, then "...", so the reason stays short
    // however long the name.
    const std::string longNameFault = "f.yml:3: module " + std::string(32, 'n') + "...: a name of more than 128 bytes";
    // Each pair is a file's text and the exact reason it is refused with; for a key given twice
    // the line is the second use, with the first named in brackets.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "f.yml: empty: a file of modules starts with modules:"},
        {"# only a comment\n", "f.yml: empty: a file of modules starts with modules:"},
        {"modules\n", "f.yml:1: the file is a mapping that starts with modules:, not a value"},
        {"- modules\n", "f.yml:1: the file is a mapping that starts with modules:, not a list"},
        {"limits:\n  probe_bytes: 10\n", "f.yml:1: no modules: the file starts with modules:, a module under it"},
        {"modules:\n", "f.yml:1: modules: no value where a mapping of keys goes"},
        {"modules: {}\n", "f.yml:1: modules: none given"},
        {"modules: [a, b]\n", "f.yml:1: modules: a list where a mapping of keys goes"},
        {"modules:\n  a:\nmodule:\n  b:\n", "f.yml:3: unknown key \"module\" (known: modules, limits)"},
        {"modules:\n  a:\nmodules:\n  b:\n", "f.yml:3: modules: given more than once (first on line 1)"},
        {"modules:\n  a:\n  b:\n  a:\n", "f.yml:4: module a: given more than once (first on line 2)"},
        // A name longer than a query should carry (and than YAML lets a key be written back).
        {longName, longNameFault},
        {"modules:\n  [a]: {}\n", "f.yml:2: a key is a name, not a list"},
        {"modules:\n  a: 3\n", "f.yml:2: module a: a value where a mapping of keys goes"},
        {"modules:\n  a:\n    count: 0\n", "f.yml:3: module a: count: 0 is below 1 (1 to 1000)"},
        {"modules:\n  a:\n    count: 3\n    count: 4\n", "f.yml:4: module a: count: given more than once (first on line 3)"},
        {"modules:\n  a:\n    cout: 3\n",
         "f.yml:3: module a: unknown key \"cout\" (known: count, interval, wait, size, flows, tos, ttl, "
         "preferred_ip_family, source_port, max_loss, max_round_trip, overrides)"},
        {"modules:\n  a:\n    count:\n", "f.yml:3: module a: count: no value given"},
        {"modules:\n  a:\n    count: [3]\n", "f.yml:3: module a: count: a list where a value goes"},
        // A key is shown escaped, whatever it holds: the reason stays one line.
        {"modules:\n  a:\n    \"cou\\nnt\":\n", "f.yml:3: module a: \"cou\\nnt\": no value given"},
        {"modules:\n  a:\n    co\runt: [3]\n", "f.yml:3: module a: \"co\\runt\": a list where a value goes"},
        {"modules:\n  a:\n    interval: soon\n", "f.yml:3: module a: interval: \"soon\" is not a duration (such as 100ms or 1.5s)"},
        {"modules:\n  a:\n    wait: 11s\n", "f.yml:3: module a: wait: 11s is above 10s (1ms to 10s)"},
        {"modules:\n  a:\n    size: 65508\n", "f.yml:3: module a: size: 65508 is above 65507 (24 to 65507)"},
        {"modules:\n  a:\n    flows: 65\n", "f.yml:3: module a: flows: 65 is above 64 (1 to 64)"},
        {"modules:\n  a:\n    tos: 256\n", "f.yml:3: module a: tos: 256 is above 255 (0 to 255)"},
        {"modules:\n  a:\n    ttl: 0\n", "f.yml:3: module a: ttl: 0 is below 1 (1 to 255)"},
        {"modules:\n  a:\n    preferred_ip_family: ipv6\n", "f.yml:3: module a: preferred_ip_family: \"ipv6\" is neither ip4 nor ip6"},
        {"modules:\n  a:\n    source_port: 53\n", "f.yml:3: module a: source_port: 53 is below 1024 (1024 to 65535)"},
        {"modules:\n  a:\n    flows: 3\n    source_port: 65534\n", "f.yml:2: module a: source_port 65534 with flows 3 goes past port 65535"},
        {"modules:\n  a:\n    max_loss: 5%\n", "f.yml:3: module a: max_loss: \"5%\" is not a number (a share from 0 to 1, such as 0.05)"},
        {"modules:\n  a:\n    max_round_trip: 0s\n", "f.yml:3: module a: max_round_trip: 0s is below 1us (1us to 10s)"},
        {"modules:\n  a:\n    overrides: count\n", "f.yml:3: module a: overrides: a list such as [count, interval], or [] for none"},
        {"modules:\n  a:\n    overrides:\n", "f.yml:3: module a: overrides: a list such as [count, interval], or [] for none"},
        {"modules:\n  a:\n    overrides: [count,\n      tos]\n",
         "f.yml:4: module a: overrides: \"tos\" is no query parameter a module sets (count, interval, wait, size, flows)"},
        {"modules:\n  a:\n    overrides: [wait, wait]\n", "f.yml:3: module a: overrides: wait given more than once"},
        {"modules:\n  a:\n    overrides: [[count]]\n", "f.yml:3: module a: overrides: a list where a value goes"},
        {"modules:\n  a:\nlimits:\n  probe_bytes: 0\n", "f.yml:4: limits: probe_bytes: 0 is below 1 (1 to 1000000000000)"},
        {"modules:\n  a:\nlimits:\n  bytes_per_second: lots\n", "f.yml:4: limits: bytes_per_second: \"lots\" is not a whole number"},
        {"modules:\n  a:\nlimits:\n  probes: 3\n", "f.yml:4: limits: unknown key \"probes\" (known: probe_bytes, bytes_per_second)"},
        {"modules:\n  a:\nlimits: 5\n", "f.yml:3: limits: a value where a mapping of keys goes"},
        {"modules:\n  a:\n---\nmodules:\n  b:\n", "f.yml:4: a second document: the file is one"},
        {"modules:\n  a: [1\n", "f.yml:3: not YAML: end of sequence flow not found"},
        {"modules:\n  a:\n\tcount: 3\n", "f.yml:3: not YAML: end of map not found"},
        {"modules:\n  a: *nowhere\n", "f.yml:2: not YAML: the referenced anchor is not defined"},
    };
    // Every case must fail with exactly this text, so any change to a reason's wording shows up
    // here.
    for (const auto& [text, reason] : cases) {
        const auto config = parseModuleConfig(text, "f.yml");
        ASSERT_FALSE(config.has_value()) << text;
        EXPECT_EQ(config.error(), reason) << text;
    }
}

// A ',' outside any [ ] or { } is a stop no YAML document reads past: the file is refused at it,
// at once, wherever it comes (at the start, after a mapping, after a document's end), rather than
// read as empty documents for ever, each taking memory.
TEST(ModuleConfig, RefusesACommaOutsideAnyListOrMappingAtOnce) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {",", "f.yml:1: not YAML: ',' outside a [list] or {mapping}"},
        {",\nmodules:\n  a:\n", "f.yml:1: not YAML: ',' outside a [list] or {mapping}"},
        {"{modules: {a: {count: 2}}},\n", "f.yml:1: not YAML: ',' outside a [list] or {mapping}"},
        {"modules:\n  a:\n...\n,\n", "f.yml:4: not YAML: ',' outside a [list] or {mapping}"},
        {"modules:\n  a:\n---\n[b],\n", "f.yml:4: a second document: the file is one"},
    };
    // ASSERT_FALSE ends the test at the first case that parsed, naming its text.
    for (const auto& [text, reason] : cases) {
        const auto config = parseModuleConfig(text, "f.yml");
        ASSERT_FALSE(config.has_value()) << text;
        EXPECT_EQ(config.error(), reason) << text;
    }
}

// A file is read whole from its path; one that cannot be read is refused with why.
TEST(ModuleConfig, ReadsTheFileOrSaysWhyNot) {
    // TempDir from the harness gives the test a directory of its own; path() is where each file
    // below is written.
    test::TempDir dir("moduleconfig");
    const std::string good = dir.path() + "/good.yml";
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // whole before readModuleConfig opens it.
    std::ofstream(good) << "modules:\n  a:\n    count: 4\n";
    const auto config = readModuleConfig(good);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->modules.at(0).values.count, 4);

    const std::string bad = dir.path() + "/bad.yml";
    std::ofstream(bad) << "modules:\n  a:\n    count: 0\n";
    // A fault in a file read from disk names the path given, where parseModuleConfig above is
    // handed the name to show.
    EXPECT_EQ(readModuleConfig(bad).error(), bad + ":3: module a: count: 0 is below 1 (1 to 1000)");
    // A system error is reported as "cannot read PATH: " and the system's reason in lower case,
    // for a missing file as for a directory.
    EXPECT_EQ(readModuleConfig(dir.path() + "/none.yml").error(), "cannot read " + dir.path() + "/none.yml: no such file or directory");
    EXPECT_EQ(readModuleConfig(dir.path()).error(), "cannot read " + dir.path() + ": is a directory");

    // A file longer than any file of modules is refused, not read to its end.
    const std::string huge = dir.path() + "/huge.yml";
    // The file holds mostConfigBytes comment bytes plus the 14 bytes of "modules:\n  a:\n" and a
    // final newline, so it is 15 bytes over the limit yet still valid YAML: only its size can
    // refuse it.
    std::ofstream(huge) << "modules:\n  a:\n" << std::string(mostConfigBytes, '#') << "\n";
    // The reason names the path and the limit in bytes.
    EXPECT_EQ(readModuleConfig(huge).error(), huge + ": larger than 1048576 bytes: no file of modules is that long");
}

}  // namespace
}  // namespace ramblet
