// SPDX-License-Identifier: MIT
#include "proberequest.hpp"

#include <charconv>
#include <vector>

#include "duration.hpp"
#include "probe.hpp"
#include "quote.hpp"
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

// Decimal digits only: a scrape configuration writes its numbers plainly.
std::expected<std::int64_t, std::string> wholeNumber(std::string_view name, std::string_view text, std::int64_t least,
                                                     std::int64_t most) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digitsOnly || end != text.data() + text.size() || (error != std::errc() && error != std::errc::result_out_of_range))
        return std::unexpected(std::string(name) + ": " + quote(text) + " is not a whole number");
    const std::string range = " (" + std::to_string(least) + " to " + std::to_string(most) + ")";
    if (error == std::errc::result_out_of_range || value > most)
        return std::unexpected(std::string(name) + ": " + std::string(text) + " is above " + std::to_string(most) + range);
    if (value < least)
        return std::unexpected(std::string(name) + ": " + std::string(text) + " is below " + std::to_string(least) + range);
    return value;
}

std::expected<nanoseconds, std::string> duration(std::string_view name, std::string_view text, nanoseconds least,
                                                 nanoseconds most) {
    const auto parsed = parseDuration(text);
    const std::string range = " (" + durationText(least) + " to " + durationText(most) + ")";
    if (!parsed && parsed.error() == NumberError::syntax)
        return std::unexpected(std::string(name) + ": " + quote(text) + " is not a duration (such as 100ms or 1.5s)");
    if (!parsed || *parsed > most)
        return std::unexpected(std::string(name) + ": " + std::string(text) + " is above " + durationText(most) + range);
    if (*parsed < least)
        return std::unexpected(std::string(name) + ": " + std::string(text) + " is below " + durationText(least) + range);
    return *parsed;
}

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
    if (name == "count") return into(plan.count, wholeNumber(name, value, 1, mostProbeCount));
    if (name == "interval") return into(plan.interval, duration(name, value, leastProbeInterval, mostProbeInterval));
    if (name == "wait") return into(plan.wait, duration(name, value, leastProbeWait, mostProbeWait));
    if (name == "size")
        return into(plan.size, wholeNumber(name, value, static_cast<std::int64_t>(probeHeaderSize), maxPayloadIPv4));
    if (name == "flows") return into(plan.flows, wholeNumber(name, value, 1, mostProbeFlows));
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
    return std::max(*timeout - answerMargin, nanoseconds(0));
}

nanoseconds longestProbeTime(const ProbePlan& plan) { return plan.interval * plan.count + plan.wait; }

std::expected<void, std::string> fitsTimeBudget(const ProbePlan& plan, nanoseconds budget) {
    const nanoseconds longest = longestProbeTime(plan);
    if (longest <= budget) return {};
    return std::unexpected("the probe may take " + durationText(longest) +
                           " (count x interval + wait), more than the scrape's timeout allows: " + durationText(budget) +
                           " (the timeout less 0.5s)");
}

}  // namespace ramblet
