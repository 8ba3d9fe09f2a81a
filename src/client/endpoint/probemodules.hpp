// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netaddr.hpp"
#include "proberequest.hpp"

namespace ramblet {

// A module: the values a probe runs with, under a name that a request picks with module=, and the
// values a request may change with its query parameters. The operator's file of modules sets
// them (moduleconfig.hpp); without one there is the module `default`.

// The values a module may let a request change, in the order of their bits in
// ProbeModule::overrides: the query parameters of the same names.
inline constexpr std::array<std::string_view, 5> overridableKeys = {"count", "interval", "wait", "size", "flows"};
inline constexpr std::uint8_t everyOverride = 0x1f;

// Every key a module sets, as the file writes them.
inline constexpr std::array<std::string_view, 12> moduleKeys = {
    "count", "interval", "wait", "size", "flows", "tos", "ttl", "preferred_ip_family", "source_port", "max_loss",
    "max_round_trip", "overrides"};

// The lowest fixed source port: echo services answer no port below it.
inline constexpr std::int64_t leastModuleSourcePort = 1024;
inline constexpr std::chrono::nanoseconds leastMaxRoundTrip = std::chrono::microseconds(1);

struct ProbeModule {
    std::string name;
    ProbePlan values;  // every value but the target, which each request names
    std::uint8_t overrides = 0;  // a bit per overridableKeys entry
};

// The module `default`: count 3, interval 100ms, wait 1s, size 64, 1 flow, the kernel's TOS, TTL
// and source ports, either family, success on any reply; a request may change each of count,
// interval, wait, size and flows.
ProbeModule defaultModule();

// Takes `text` as the value of module key `key` (any of moduleKeys but overrides) into `values`.
// Refused with one line that names the key and why: a number with its range (those of the query
// parameters for count, interval, wait, size and flows; those of -Q and -t for tos and ttl).
std::expected<void, std::string> setModuleValue(ProbePlan& values, std::string_view key, std::string_view text);

// What the values must keep together: the fixed source ports of every flow within 65535.
std::expected<void, std::string> checkModuleValues(const ProbePlan& values);

// Whether `module` lets a request change `key`.
bool allowsOverride(const ProbeModule& module, std::string_view key);

// The module a request without module= gets: the one named `default`, else the first.
const ProbeModule& defaultModuleOf(std::span<const ProbeModule> modules);

// The plan `request` runs: the values of the module it names (or the default one) and the
// request's target, with the values the request changes where the module allows it. Refused with
// one line: a module not among `modules` (naming those there are), a value the module fixes
// (naming what it fixes and what a request may change), a value out of range.
std::expected<ProbePlan, std::string> planProbe(std::span<const ProbeModule> modules, const ProbeRequest& request);

// The addresses of the plan's preferred family first, each family in the resolver's order; the
// other family's after them, for a name that has none of the preferred.
void preferFamily(std::vector<Endpoint>& addresses, FamilyAsked preferred);

// "count=3 interval=100ms wait=1s size=64 flows=1 tos=0xb8 ttl=64 preferred_ip_family=ip4
// source_port=40000 max_loss=0.05 max_round_trip=200ms": the values a probe runs with, the unset
// ones left out.
std::string probeValuesText(const ProbePlan& values);

// "count, interval, wait" or "none": what a module lets a request change.
std::string overridesText(const ProbeModule& module);

// "default, strict, flows" and which one a request without module= gets: "(without module=:
// default)".
std::string moduleNamesText(std::span<const ProbeModule> modules);

}  // namespace ramblet
