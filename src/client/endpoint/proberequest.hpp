// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "limits.hpp"
#include "pingtarget.hpp"
#include "runplan.hpp"

namespace ramblet {

// What one probe runs with: a module's values (every figure within its range) with what its
// request changed, and the request's target.
struct ProbePlan {
    PingTarget target;
    std::string targetText;  // as the request gave it, for the labels
    std::string module = "default";  // the module it came from
    std::int64_t count = 3;
    std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
    std::chrono::nanoseconds wait = std::chrono::seconds(1);
    std::int64_t size = 64;
    std::int64_t flows = 1;
    std::optional<int> tos;  // unset: the kernel's
    std::optional<int> ttl;
    FamilyAsked preferredFamily = FamilyAsked::any;  // the addresses of this family first
    std::optional<std::uint16_t> sourcePort;  // the first flow's; unset: ports the kernel picks
    ProbeConditions conditions;
    bool debug = false;  // the probe's log is answered instead of its metrics
};

// What one /probe request asks for, checked for its form only: what its values may be depends on
// the module it names.
struct ProbeRequest {
    PingTarget target;
    std::string targetText;
    std::optional<std::string> module;  // none: the default module
    bool debug = false;
    // The module's values it would change, each as given: count, interval, wait, size, flows.
    std::vector<std::pair<std::string, std::string>> changes;
};

// The ranges a request may ask for; outside them it is refused with the range. Flows: 1 to
// mostFlows, as on the command line.
inline constexpr std::int64_t mostProbeCount = 1000;
inline constexpr std::chrono::nanoseconds leastProbeInterval = std::chrono::milliseconds(1);
inline constexpr std::chrono::nanoseconds mostProbeInterval = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds leastProbeWait = std::chrono::milliseconds(1);
inline constexpr std::chrono::nanoseconds mostProbeWait = std::chrono::seconds(10);

// A query string (what follows '?', percent-encoded as a form) as a request: target=HOST[:PORT]
// once, and module, debug (true or false), count, interval, wait, size and flows at most once
// each. Anything else is refused with one line that says why.
std::expected<ProbeRequest, std::string> parseProbeQuery(std::string_view query);

// The longest scrape timeout taken from the header; a longer one counts as this, so that no
// request holds a probe's place for longer.
inline constexpr std::chrono::nanoseconds mostScrapeTimeout = std::chrono::seconds(60);

// The longest a probe may take: the scrape's timeout (the header Prometheus sends, in seconds, at
// most mostScrapeTimeout) less half a second for the answer to get back, or 10 s less that
// without it.
std::expected<std::chrono::nanoseconds, std::string> probeTimeBudget(std::optional<std::string_view> scrapeTimeoutHeader);

// How long a plan may run at most: each probe's interval, and the last one's wait.
std::chrono::nanoseconds longestProbeTime(const ProbePlan& plan);

// The plan when it fits `budget`, else the reason with both figures.
std::expected<void, std::string> fitsTimeBudget(const ProbePlan& plan, std::chrono::nanoseconds budget);

// A form-encoded component decoded: %XX as the byte, '+' as a space; nothing for a '%' not
// followed by two hex digits.
std::optional<std::string> decodeFormComponent(std::string_view text);

}  // namespace ramblet
