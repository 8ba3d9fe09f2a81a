// SPDX-License-Identifier: MIT
#include "proberequest.hpp"

#include <vector>

#include "duration.hpp"
#include "quote.hpp"
#include "targetaddress.hpp"

namespace ramblet {

namespace {

using std::chrono::nanoseconds;

// This list is only used in the unknown-parameter message. The keys in changeNames are kept as raw
// text and checked later against the module.
constexpr std::string_view parameterNames = "target, module, debug, count, interval, wait, size, flows";
constexpr std::string_view changeNames[] = {"count", "interval", "wait", "size", "flows"};

// The half second a scrape keeps for the answer to travel back and be read.
constexpr nanoseconds answerMargin = std::chrono::milliseconds(500);
// Without the header, the budget is this 10s less the 0.5s margin, which is 9.5s.
constexpr nanoseconds timeoutWithoutHeader = std::chrono::seconds(10);

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes one parameter into the request; the reason when it is refused. The values a module holds
// are checked against it later.
std::expected<void, std::string> take(ProbeRequest& request, std::string_view name, std::string_view value) {
    if (name == "target") {
        const auto target = parseTarget(value);
        if (!target) return std::unexpected("target: " + quote(value) + ": " + target.error());
        if (const auto checked = checkTargetHost(target->host); !checked) return std::unexpected("target: " + checked.error());
        request.target = *target;
        request.targetText = std::string(value);
        return {};
    }
    if (name == "module") {
        request.module = std::string(value);
        return {};
    }
    if (name == "debug") {
        if (value != "true" && value != "false") return std::unexpected("debug: " + quote(value) + " is not true or false");
        request.debug = value == "true";
        return {};
    }
    for (const std::string_view change : changeNames)
        if (name == change) {
            // The value stays undecoded text, in the request's order, for setModuleValue to parse.
            request.changes.emplace_back(name, value);
            return {};
        }
    return std::unexpected("unknown parameter " + quote(name) + " (known: " + std::string(parameterNames) + ")");
}

}  // namespace

// A '+' becomes a space, and %XY becomes one byte. For example, "%41" gives "A". A '%' without two
// following characters, or with non-hex digits, makes the whole component refused.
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

std::expected<ProbeRequest, std::string> parseProbeQuery(std::string_view query) {
    ProbeRequest request;
    std::vector<std::string> seen;
    // Looping while start <= size also handles the last piece. Empty pieces, such as those from
    // "&&" or a trailing "&", are skipped. When no '&' is left, end becomes the size, and start
    // moves past it.
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view piece = query.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        const auto name = decodeFormComponent(piece.substr(0, equals));
        // A piece without '=' gets an empty value. For example, "debug" alone reaches take as
        // debug="" and is refused.
        const auto value = decodeFormComponent(equals == std::string_view::npos ? "" : piece.substr(equals + 1));
        if (!name || !value) return std::unexpected("malformed percent-encoding in " + quote(piece));
        // Names are compared after decoding, so "count" and "co%75nt" count as the same parameter
        // given twice.
        for (const std::string& earlier : seen)
            if (earlier == *name) return std::unexpected(*name + ": given more than once");
        seen.push_back(*name);
        if (const auto taken = take(request, *name, *value); !taken) return std::unexpected(taken.error());
    }
    if (request.targetText.empty()) return std::unexpected(std::string("target: missing (/probe?target=HOST[:PORT])"));
    return request;
}

std::expected<nanoseconds, std::string> probeTimeBudget(std::optional<std::string_view> header) {
    if (!header) return timeoutWithoutHeader - answerMargin;
    const auto timeout = parseDuration(*header);
    if (!timeout)
        return std::unexpected("X-Prometheus-Scrape-Timeout-Seconds: " + quote(*header) + " is not a number of seconds");
    // The header's time is capped at mostScrapeTimeout, less the 0.5s margin, and never below
    // zero. For example, "5" gives 4.5s and "0.3" gives 0.
    return std::max(std::min(*timeout, mostScrapeTimeout) - answerMargin, nanoseconds(0));
}

// Counts every interval plus the last wait. For example, 3 × 100ms + 1s gives 1.3s.
nanoseconds longestProbeTime(const ProbePlan& plan) { return plan.interval * plan.count + plan.wait; }

std::expected<void, std::string> fitsTimeBudget(const ProbePlan& plan, nanoseconds budget) {
    const nanoseconds longest = longestProbeTime(plan);
    // A probe that takes exactly the budget fits.
    if (longest <= budget) return {};
    return std::unexpected("the probe may take " + durationText(longest) +
                           " (count x interval + wait), more than the scrape's timeout allows: " + durationText(budget) +
                           " (the timeout, at most " + durationText(mostScrapeTimeout) + ", less 0.5s)");
}

}  // namespace ramblet
