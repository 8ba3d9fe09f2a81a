// SPDX-License-Identifier: MIT
#include "numbers.hpp"

#include <limits>

namespace ramblet {

namespace {

// ASCII-only lowering, independent of the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool underscoresWellPlaced(std::string_view text) {
    // 'start' at the beginning, 'digit' after a digit or base prefix, 'underscore', 'other'.
    enum { start, digit, underscore, other } saw = start;
    std::size_t i = 0;
    // The sign is skipped here so that a prefix right after it, as in "-0x_ff", is still
    // recognized.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    bool hex = false;
    // Only a letter prefix counts as one, so the bare octal 0 of "0_7" is a digit and the
    // underscore after it is allowed; after "0x" letters a to f also count as digits.
    if (text.size() >= 2 && text[0] == '0' &&
        (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
        i = 2;
        saw = digit;
        hex = lower(text[1]) == 'x';
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = digit;
            continue;
        }
        if (c == '_') {
            // An underscore right after another, at the start, or after a non-digit makes the text
            // invalid.
            if (saw != digit) return false;
            saw = underscore;
            continue;
        }
        if (saw == underscore) return false;
        saw = other;
    }
    // A trailing underscore, as in "12_", is rejected as well.
    return saw != underscore;
}

// The magnitude, without sign. Overflow is reported as soon as it happens.
std::expected<std::uint64_t, NumberError> parseMagnitude(std::string_view text) {
    if (text.empty()) return std::unexpected(NumberError::syntax);
    const std::string_view whole = text;
    unsigned base = 10;
    // A lone "0" becomes octal with nothing after it and gives 0; "0x" with no digit takes the
    // octal branch and fails on the letter x.
    if (text[0] == '0') {
        if (text.size() >= 3 && lower(text[1]) == 'b')
            base = 2, text.remove_prefix(2);
        else if (text.size() >= 3 && lower(text[1]) == 'o')
            base = 8, text.remove_prefix(2);
        else if (text.size() >= 3 && lower(text[1]) == 'x')
            base = 16, text.remove_prefix(2);
        else
            base = 8, text.remove_prefix(1);
    }
    constexpr std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
    // Once value reaches this, multiplying would pass the maximum: for base 10 the cutoff is
    // 1844674407370955162.
    const std::uint64_t cutoff = maximum / base + 1;
    bool underscores = false;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return std::unexpected(NumberError::syntax);
        }
        if (d >= base) return std::unexpected(NumberError::syntax);
        // The digit is checked before this limit, so a bad digit is a syntax error even when the
        // value is already too large.
        if (value >= cutoff) return std::unexpected(NumberError::range);
        value *= base;
        const std::uint64_t next = value + d;
        // Adding the digit can still wrap after the multiplication; a wrapped sum is smaller than
        // its operand.
        if (next < value) return std::unexpected(NumberError::range);
        value = next;
    }
    // Underscore placement is checked only once all digits are valid, on the whole text with its
    // prefix.
    if (underscores && !underscoresWellPlaced(whole)) return std::unexpected(NumberError::syntax);
    return value;
}

}  // namespace

std::expected<std::int64_t, NumberError> parseInt64(std::string_view text) {
    if (text.empty()) return std::unexpected(NumberError::syntax);
    bool negative = false;
    if (text[0] == '+') {
        text.remove_prefix(1);
    } else if (text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const auto magnitude = parseMagnitude(text);
    if (!magnitude) return std::unexpected(magnitude.error());
    // Positive values must stay below 2^63; a negative one may reach it, since -2^63 is the
    // smallest int64.
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if (!negative && *magnitude >= limit) return std::unexpected(NumberError::range);
    if (negative && *magnitude > limit) return std::unexpected(NumberError::range);
    // Unsigned negation then conversion: 2^63 becomes INT64_MIN without signed overflow.
    if (negative) return static_cast<std::int64_t>(0 - *magnitude);
    return static_cast<std::int64_t>(*magnitude);
}

std::expected<bool, NumberError> parseBool(std::string_view text) {
    // Matches are exact and case-sensitive, so "tRUE" and "yes" are syntax errors.
    for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
        if (text == yes) return true;
    for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
        if (text == no) return false;
    return std::unexpected(NumberError::syntax);
}

}  // namespace ramblet
