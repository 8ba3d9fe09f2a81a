// SPDX-License-Identifier: MIT
#include "ranges.hpp"

#include <charconv>
#include <cstdint>

#include "duration.hpp"
#include "limits.hpp"
#include "quote.hpp"

namespace ramblet {

namespace {

// "NAME: TEXT is below BOUND", perhaps with the range after it. TEXT has been read as a number or
// a duration by then, so it is shown as given.
std::string outOfRange(std::string_view name, std::string_view text, bool below, const std::string& least,
                       const std::string& most, const RangeWording& wording) {
    // `below` chooses which bound is named: least after "is below", most after "is above".
    std::string message =
        std::string(name) + ": " + std::string(text) + (below ? " is below " + least : " is above " + most);
    // The range is added only for front ends whose wording asks for it.
    if (wording.showsRange) message += " (" + least + " to " + most + ")";
    return message;
}

// The longest bound is written in its own form, and any other bound in durationText's form.
std::string boundText(std::chrono::nanoseconds bound) {
    return bound == longestDuration ? std::string(longestDurationText) : durationText(bound);
}

}  // namespace

std::expected<std::int64_t, std::string> wholeNumberIn(std::string_view name, std::string_view text, WholeRange range,
                                                       const RangeWording& wording) {
    // The minus is skipped only for the digit check. from_chars still reads the whole text, so
    // "-1" becomes -1 and is refused as below the range. Without minusIsNumber, "-1" is refused as
    // not a whole number.
    const std::string_view digits = wording.minusIsNumber && text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::unexpected(std::string(name) + ": " + quote(text) + " is not a whole number");
    // Digits, perhaps after a minus: read to the end, or too many for 64 bits.
    std::int64_t value = 0;
    // After the digit check, the only error from_chars can report here is out of range.
    const auto error = std::from_chars(text.data(), text.data() + text.size(), value).ec;
    const std::string least = std::to_string(range.least), most = std::to_string(range.most);
    // The sign gives the side: a negative number too long for 64 bits is below the range, and a
    // positive one is above it.
    if (error == std::errc::result_out_of_range)
        return std::unexpected(outOfRange(name, text, text.starts_with('-'), least, most, wording));
    // For example, "0" with range 1 to 1000 gives "count: 0 is below 1 (1 to 1000)" when
    // showsRange is set.
    if (value < range.least || value > range.most)
        return std::unexpected(outOfRange(name, text, value < range.least, least, most, wording));
    return value;
}

// Text without a 0x or 0X prefix is read as decimal from 0 to 255, with wholeNumberIn's messages.
std::expected<int, std::string> byteIn(std::string_view name, std::string_view text, const RangeWording& wording) {
    if (!text.starts_with("0x") && !text.starts_with("0X")) {
        const auto decimal = wholeNumberIn(name, text, {0, 255}, wording);
        if (!decimal) return std::unexpected(decimal.error());
        return static_cast<int>(*decimal);
    }
    const std::string_view digits = text.substr(2);
    std::uint64_t value = 0;
    // The digits after the prefix are read in base 16. Empty digits, a trailing non-hex character
    // or a sign all make the text no number. For example, "0xb8" gives 184, and "0x100" is above
    // 255.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (digits.empty() || end != digits.data() + digits.size() || (error != std::errc() && error != std::errc::result_out_of_range))
        return std::unexpected(std::string(name) + ": " + quote(text) + " is not a number (decimal, or hex after 0x)");
    if (error == std::errc::result_out_of_range || value > 255)
        return std::unexpected(outOfRange(name, text, false, "0", "255", wording));
    return static_cast<int>(value);
}

std::expected<std::chrono::nanoseconds, std::string> durationIn(std::string_view name, std::string_view text,
                                                                DurationRange range, const RangeWording& wording) {
    // A syntax error means the text is no duration. A range error from parseDuration is handled
    // below as above the range.
    const auto parsed = parseDuration(text);
    if (!parsed && parsed.error() == NumberError::syntax)
        return std::unexpected(std::string(name) + ": " + quote(text) + " is not a duration (" +
                               std::string(wording.durationExamples) + ")");
    const std::string least = boundText(range.least), most = boundText(range.most);
    // Too long for 64 bits of nanoseconds is above any range.
    if (!parsed || *parsed > range.most) return std::unexpected(outOfRange(name, text, false, least, most, wording));
    // Below the range is checked only after the value is known not to be above it.
    if (*parsed < range.least) return std::unexpected(outOfRange(name, text, true, least, most, wording));
    return *parsed;
}

}  // namespace ramblet
