// SPDX-License-Identifier: MIT
#include "proberequest.hpp"

#include <vector>

#include "duration.hpp"
#include "probe.hpp"
#include "quote.hpp"
#include "ranges.hpp"
#include "udpsizes.hpp"

namespace ramblet {

namespace {

using std::chrono::nanoseconds;

constexpr std::string_view parameterNames = "target, count, interval, wait, size, flows";

// The half second a scrape keeps for the answer to travel back and be read.
constexpr nanoseconds answerMargin = std::chrono::milliseconds(500);
constexpr nanoseconds timeoutWithoutHeader = std::chrono::seconds(10);

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal digits only: a scrape configuration writes its numbers plainly. A refusal names the
// range, for whoever reads it in the scrape's error.
constexpr RangeWording queryWording{
    .minusIsNumber = false, .showsRange = true, .durationExamples = "such as 100ms or 1.5s"};

// Takes one parameter into the plan; the reason when it is refused.
std::expected<void, std::string> take(ProbePlan& plan, std::string_view name, std::string_view value) {
    const auto into = [](auto& field, auto parsed) -> std::expected<void, std::string> {
        if (!parsed) return std::unexpected(parsed.error());
        field = *parsed;
        return {};
    };
    if (name == "target") {
        const auto target = parseTarget(value);
        if (!target) return std::unexpected("target: " + quote(value) + ": " + target.error());
        plan.target = *target;
        plan.targetText = std::string(value);
        return {};
    }
    if (name == "count") return into(plan.count, wholeNumberIn(name, value, {1, mostProbeCount}, queryWording));
    if (name == "interval")
        return into(plan.interval, durationIn(name, value, {leastProbeInterval, mostProbeInterval}, queryWording));
    if (name == "wait") return into(plan.wait, durationIn(name, value, {leastProbeWait, mostProbeWait}, queryWording));
    if (name == "size")
        return into(plan.size, wholeNumberIn(name, value, {static_cast<std::int64_t>(probeHeaderSize), maxPayloadIPv4},
                                             queryWording));
    if (name == "flows") return into(plan.flows, wholeNumberIn(name, value, {1, mostFlows}, queryWording));
    return std::unexpected("unknown parameter " + quote(name) + " (known: " + std::string(parameterNames) + ")");
}

}  // namespace

std::optional<std::string> decodeFormComponent(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] != '%') {
            decoded += text[i];
        } else {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return decoded;
}

std::expected<ProbePlan, std::string> parseProbeQuery(std::string_view query) {
    ProbePlan plan;
    std::vector<std::string> seen;
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view piece = query.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        const auto name = decodeFormComponent(piece.substr(0, equals));
        const auto value = decodeFormComponent(equals == std::string_view::npos ? "" : piece.substr(equals + 1));
        if (!name || !value) return std::unexpected("malformed percent-encoding in " + quote(piece));
        for (const std::string& earlier : seen)
            if (earlier == *name) return std::unexpected(*name + ": given more than once");
        seen.push_back(*name);
        if (const auto taken = take(plan, *name, *value); !taken) return std::unexpected(taken.error());
    }
    if (plan.targetText.empty()) return std::unexpected(std::string("target: missing (/probe?target=HOST[:PORT])"));
    return plan;
}

std::expected<nanoseconds, std::string> probeTimeBudget(std::optional<std::string_view> header) {
    if (!header) return timeoutWithoutHeader - answerMargin;
    const auto timeout = parseDuration(*header);
    if (!timeout)
        return std::unexpected("X-Prometheus-Scrape-Timeout-Seconds: " + quote(*header) + " is not a number of seconds");
    return std::max(std::min(*timeout, mostScrapeTimeout) - answerMargin, nanoseconds(0));
}

nanoseconds longestProbeTime(const ProbePlan& plan) { return plan.interval * plan.count + plan.wait; }

std::expected<void, std::string> fitsTimeBudget(const ProbePlan& plan, nanoseconds budget) {
    const nanoseconds longest = longestProbeTime(plan);
    if (longest <= budget) return {};
    return std::unexpected("the probe may take " + durationText(longest) +
                           " (count x interval + wait), more than the scrape's timeout allows: " + durationText(budget) +
                           " (the timeout, at most " + durationText(mostScrapeTimeout) + ", less 0.5s)");
}

}  // namespace ramblet
