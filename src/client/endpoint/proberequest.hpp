// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "limits.hpp"
#include "pingtarget.hpp"

namespace ramblet {

// What one /probe request asks for, every figure within its range.
struct ProbePlan {
    PingTarget target;
    std::string targetText;  // as the request gave it, for the labels
    std::int64_t count = 3;
    std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
    std::chrono::nanoseconds wait = std::chrono::seconds(1);
    std::int64_t size = 64;
    std::int64_t flows = 1;
};

// The ranges a request may ask for; outside them it is refused with the range. Flows: 1 to
// mostFlows, as on the command line.
inline constexpr std::int64_t mostProbeCount = 1000;
inline constexpr std::chrono::nanoseconds leastProbeInterval = std::chrono::milliseconds(1);
inline constexpr std::chrono::nanoseconds mostProbeInterval = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds leastProbeWait = std::chrono::milliseconds(1);
inline constexpr std::chrono::nanoseconds mostProbeWait = std::chrono::seconds(10);

// A query string (what follows '?', percent-encoded as a form) as a plan: target=HOST[:PORT]
// once, and count, interval, wait, size and flows at most once each. Anything else, or a value
// out of range, is refused with one line that says why.
std::expected<ProbePlan, std::string> parseProbeQuery(std::string_view query);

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
