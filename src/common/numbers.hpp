// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <expected>
#include <string_view>

namespace ramblet {

enum class NumberError { syntax, range };

// A signed 64-bit integer: optional sign, then decimal digits, or 0x/0X with hexadecimal,
// 0o/0O or a bare leading 0 with octal, 0b/0B with binary digits. An underscore may stand
// only between two digits or between the base prefix and a digit.
std::expected<std::int64_t, NumberError> parseInt64(std::string_view text);

// 1 t T TRUE true True, or 0 f F FALSE false False.
std::expected<bool, NumberError> parseBool(std::string_view text);

}  // namespace ramblet
