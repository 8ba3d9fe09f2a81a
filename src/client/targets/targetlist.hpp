// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "lookupfailure.hpp"
#include "pingtarget.hpp"
#include "runplan.hpp"
#include "targetbudget.hpp"

namespace ramblet {

// Every target a run is asked for, in order: those typed, then each line of `file` (a path, "-"
// for standard input; empty: none), then every address of each of -g's prefixes and ranges
// (`prefixes`, as prefixText and rangeText write them). The reason, as one line, when the file
// cannot be read or holds a line that is no target, or when a target typed or listed is an
// address that is never probed (checkTargetHost), or when they are more than `budget` takes
// (counted before any prefix or range is expanded).
std::expected<std::vector<PingTarget>, std::string> listedTargets(const std::vector<PingTarget>& typed,
                                                                  const std::string& file,
                                                                  const std::vector<std::string>& prefixes,
                                                                  TargetBudget budget = {});

// The addresses of one of -g's prefixes ("ADDRESS/LENGTH" as prefixText writes it) or ranges (as
// rangeText writes it).
std::expected<std::vector<PingTarget>, std::string> generatedTargets(const std::string& text);

// A target that named no address: as typed, and why.
struct UnresolvedTarget {
    std::string typed;
    std::string reason;
    std::string host = {};  // the name alone, without its port
    LookupFailure failure = LookupFailure::failed;
    std::uint16_t port = 0;  // the port it was to be probed at
};

struct ResolvedTargets {
    std::vector<RunTarget> targets;  // each address and port once, in the order asked
    std::vector<UnresolvedTarget> unresolved;
};

// Resolves each target in `family` (AF_UNSPEC: either): its first address, or with
// `allAddresses` every one. An address and port that two targets share is probed once, under the
// first that named it.
ResolvedTargets resolveTargets(const std::vector<PingTarget>& targets, int family, bool allAddresses);

}  // namespace ramblet
