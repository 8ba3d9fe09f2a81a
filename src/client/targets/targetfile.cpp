// SPDX-License-Identifier: MIT
#include "targetfile.hpp"

#include "quote.hpp"

namespace ramblet {

namespace {

// '\r' counts as a blank, so lines ending in CRLF parse like the others.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::expected<std::vector<PingTarget>, std::string> parseTargetLines(std::string_view text) {
    std::vector<PingTarget> targets;
    std::size_t number = 0;
    while (!text.empty()) {
        // Blank and comment lines are numbered as well, so an error names the line as an editor
        // shows it.
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without '\n' is taken whole, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // The comment is cut off before trimming, so "host:1 # note" gives "host:1".
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        // A blank left inside means several words, such as "a b", and is refused rather than
        // split.
        for (const char c : line)
            if (isBlank(c))
                return std::unexpected("line " + std::to_string(number) + ": one target per line, not " + quote(line));
        const auto target = parseTarget(line);
        if (!target)
            return std::unexpected("line " + std::to_string(number) + ": invalid target " + quote(line) + ": " +
                                   target.error());
        targets.push_back(*target);
    }
    return targets;
}

}  // namespace ramblet
