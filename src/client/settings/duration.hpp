// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "numbers.hpp"

namespace ramblet {

// A length of time: a decimal number, possibly with a fraction, and one unit of ns, us, ms, s,
// m or h; a bare number is seconds ("10ms", "1.5s", "2"). Never negative; at most what 64 bits
// of nanoseconds hold. Digits beyond the nanosecond are dropped.
std::expected<std::chrono::nanoseconds, NumberError> parseDuration(std::string_view text);

// The shortest of these forms that gives the value back: "1s", "10ms", "1.5s", "250us".
std::string durationText(std::chrono::nanoseconds value);

}  // namespace ramblet
