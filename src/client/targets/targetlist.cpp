// SPDX-License-Identifier: MIT
#include "targetlist.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <variant>

#include "errnotext.hpp"
#include "fd.hpp"
#include "prefixtargets.hpp"
#include "quote.hpp"
#include "resolve.hpp"
#include "targetaddress.hpp"
#include "targetfile.hpp"
#include "targetrange.hpp"

namespace ramblet {

namespace {

// The whole of a file, or of standard input for "-"; the errno when it cannot be read.
std::expected<std::string, int> readWhole(const std::string& path) {
    // `opened` closes a file it opened on every return; standard input is read but never closed.
    UniqueFd opened;
    int fd = STDIN_FILENO;
    if (path != "-") {
        opened = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!opened) return std::unexpected(errno);
        fd = opened.get();
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return text;
        // A read interrupted by a signal is retried rather than reported.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errno);
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// One of -g's values read back: a prefix when it has a '/', else a range.
using Generator = std::variant<TargetPrefix, TargetRange>;

std::expected<Generator, std::string> parsedGenerator(const std::string& text) {
    // A bracketed IPv6 prefix such as "[2001:db8::/126]:9596" also holds a '/', so it goes to the
    // prefix parser too.
    if (text.find('/') != std::string::npos) return parseTargetPrefix(text);
    return parseTargetRangeText(text);
}

// How many addresses it gives, without making them.
std::uint64_t generatedCount(const Generator& generator) {
    // The count comes from the parsed prefix or range alone, so a generator is charged to the
    // budget before its addresses exist.
    if (const auto* prefix = std::get_if<TargetPrefix>(&generator)) return prefixAddressCount(*prefix);
    return rangeAddressCount(std::get<TargetRange>(generator));
}

std::vector<PingTarget> generated(const Generator& generator) {
    if (const auto* prefix = std::get_if<TargetPrefix>(&generator)) return prefixTargets(*prefix);
    return rangeTargets(std::get<TargetRange>(generator));
}

}  // namespace

// No budget is taken here; past mostPrefixAddresses a prefix yields no targets at all.
std::expected<std::vector<PingTarget>, std::string> generatedTargets(const std::string& text) {
    const auto generator = parsedGenerator(text);
    if (!generator) return std::unexpected(generator.error());
    return generated(*generator);
}

// `budget` is a copy, so what this call takes is not kept by the caller's budget.
std::expected<std::vector<PingTarget>, std::string> listedTargets(const std::vector<PingTarget>& typed,
                                                                  const std::string& file,
                                                                  const std::vector<std::string>& prefixes,
                                                                  TargetBudget budget) {
    // Typed targets are checked before the file is read, so a bad typed target is reported even
    // when the file cannot be opened.
    for (const PingTarget& target : typed)
        if (const auto checked = checkTargetHost(target.host); !checked) return std::unexpected(checked.error());
    std::vector<PingTarget> targets = typed;
    if (!file.empty()) {
        const std::string shownName = file == "-" ? "standard input" : printableHost(file);
        const auto text = readWhole(file);
        if (!text) return std::unexpected("cannot read " + shownName + ": " + errnoText(text.error()));
        const auto listed = parseTargetLines(*text);
        if (!listed) return std::unexpected(shownName + ": " + listed.error());
        for (const PingTarget& target : *listed)
            if (const auto checked = checkTargetHost(target.host); !checked)
                return std::unexpected(shownName + ": " + checked.error());
        targets.insert(targets.end(), listed->begin(), listed->end());
    }
    // Every prefix and range counted before any is expanded: the cap is the whole run's.
    if (const auto taken = takeTargets(budget, targets.size()); !taken) return std::unexpected(taken.error());
    std::vector<Generator> generators;
    for (const std::string& text : prefixes) {
        const auto generator = parsedGenerator(text);
        if (!generator) return std::unexpected("-g " + text + ": " + generator.error());  // checked when parsed
        // Each generator is charged as it is parsed, so one past the cap refuses the run while
        // only parsed generators are held, none expanded.
        if (const auto taken = takeTargets(budget, generatedCount(*generator)); !taken) return std::unexpected(taken.error());
        generators.push_back(*generator);
    }
    // Expansion starts only after every generator has been parsed and charged, which keeps the
    // order: typed, listed, then generators in order.
    for (const Generator& generator : generators) {
        const std::vector<PingTarget> expanded = generated(generator);
        targets.insert(targets.end(), expanded.begin(), expanded.end());
    }
    return targets;
}

ResolvedTargets resolveTargets(const std::vector<PingTarget>& targets, int family, bool allAddresses) {
    ResolvedTargets resolved;
    std::unordered_set<std::string> seen;
    for (const PingTarget& target : targets) {
        const std::string name = hostPortText(target.host, target.port);
        const auto endpoints = resolveHost(target.host, target.port, family);
        if (!endpoints) {
            // A failed lookup is recorded and the remaining targets are still resolved.
            resolved.unresolved.push_back({name, endpoints.error().reason, target.host, endpoints.error().failure, target.port});
            continue;
        }
        for (const Endpoint& endpoint : *endpoints) {
            // The key is the address and port, so the first target that named an endpoint keeps it
            // and later ones add nothing.
            if (seen.insert(endpointText(endpoint)).second) resolved.targets.push_back({name, endpoint});
            // Without allAddresses only the resolver's first address counts: if another target
            // already took it, this one adds none of its others.
            if (!allAddresses) break;
        }
    }
    return resolved;
}

}  // namespace ramblet
