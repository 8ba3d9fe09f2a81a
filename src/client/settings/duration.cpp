// SPDX-License-Identifier: MIT
#include "duration.hpp"

#include <cstdint>
#include <limits>
#include <utility>

namespace ramblet {

namespace {

// Nanoseconds per unit, smallest first. durationText keeps the last unit that fits, so this order
// makes it pick the largest one.
constexpr std::pair<std::string_view, std::uint64_t> units[] = {
    {"ns", 1}, {"us", 1'000}, {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The leading run of digits and dots is the number, and the rest must be exactly one unit name.
// For example, "1.5ms" splits into "1.5" and "ms", while "1.5 s" fails because " s" is no unit.
std::expected<std::chrono::nanoseconds, NumberError> parseDuration(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && (isDigit(text[end]) || text[end] == '.')) ++end;
    const std::string_view number = text.substr(0, end);
    const std::string_view unitText = text.substr(end);

    // A bare number counts as seconds.
    std::uint64_t scale = 1'000'000'000;
    if (!unitText.empty()) {
        bool known = false;
        for (const auto& [name, nanos] : units)
            if (unitText == name) scale = nanos, known = true;
        if (!known) return std::unexpected(NumberError::syntax);
    }

    const std::size_t point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : number.substr(point + 1);
    // A second dot, as in "1.2.3", leaves a dot in the fraction "2.3".
    if (fraction.find('.') != std::string_view::npos) return std::unexpected(NumberError::syntax);
    // Text such as "", "." or "ms" has no digit at all.
    if (whole.empty() && fraction.empty()) return std::unexpected(NumberError::syntax);

    constexpr std::uint64_t limit = std::numeric_limits<std::int64_t>::max();
    std::uint64_t nanos = 0;
    for (const char c : whole) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The whole part must stay within int64 nanoseconds before it is scaled, so every accepted
        // result converts without wrapping.
        if (nanos > (limit - digit) / 10) return std::unexpected(NumberError::range);
        nanos = nanos * 10 + digit;
    }
    // The check comes before the multiplication so that the product cannot overflow.
    if (nanos != 0 && nanos > limit / scale) return std::unexpected(NumberError::range);
    nanos *= scale;

    // The fraction, digit by digit, as long as a digit is still worth a nanosecond or more.
    std::uint64_t place = scale;
    // Each digit is worth a tenth of the one before it. For "1.5ms", the scale is 1,000,000, so
    // place is 100,000 and the 5 adds 500,000, giving 1,500,000ns. With "ns", place reaches 0 at
    // the first digit, so the fraction is ignored.
    for (const char c : fraction) {
        place /= 10;
        if (place == 0) break;
        const std::uint64_t add = static_cast<std::uint64_t>(c - '0') * place;
        if (nanos > limit - add) return std::unexpected(NumberError::range);
        nanos += add;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

// Only ns, us, ms and s are ever chosen. For 1,500,000,000ns the unit is s, the whole part is "1"
// and the rest is 500,000,000; place 100,000,000 gives '5' and rest 0, so the result is "1.5s".
std::string durationText(std::chrono::nanoseconds value) {
    const auto nanos = static_cast<std::uint64_t>(value.count());
    // The largest unit up to seconds in which the value is at least 1, with the exact fraction.
    std::string_view unit = "ns";
    std::uint64_t scale = 1;
    for (const auto& [name, size] : units)
        if (size <= 1'000'000'000 && nanos >= size) unit = name, scale = size;
    std::string text = std::to_string(nanos / scale);
    std::uint64_t rest = nanos % scale;
    if (rest != 0) {
        std::string digits;
        // Stopping once rest is 0 leaves out trailing zeros, and place starts at scale/10, so
        // leading zeros of the fraction are kept.
        for (std::uint64_t place = scale / 10; place > 0 && rest != 0; place /= 10) {
            digits += static_cast<char>('0' + rest / place);
            rest %= place;
        }
        text += "." + digits;
    }
    return text + std::string(unit);
}

}  // namespace ramblet
