// SPDX-License-Identifier: MIT
#pragma once
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace ramblet {

// One value for a placeholder. It only refers to what it is given, so nothing is turned into
// text unless a line is really built.
class FormatArg {
public:
    enum class Kind { integer, text, described };
    // Appends the text of a value that only its owner knows how to write.
    using Describe = void (*)(std::string& out, const void* value);

    template <std::integral T>
    FormatArg(T value) : kind_(Kind::integer), integer_(static_cast<std::int64_t>(value)) {}
    FormatArg(std::string_view value) : kind_(Kind::text), text_(value) {}
    FormatArg(const char* value) : kind_(Kind::text), text_(value) {}
    FormatArg(const std::string& value) : kind_(Kind::text), text_(value) {}
    FormatArg(const void* value, Describe describe) : kind_(Kind::described), value_(value), describe_(describe) {}

    // %d: decimal; %s and %v: the text, or what the value's describe function writes; %q: quoted.
    void appendTo(std::string& out, char verb) const;

private:
    Kind kind_;
    std::int64_t integer_ = 0;
    std::string_view text_;
    const void* value_ = nullptr;
    Describe describe_ = nullptr;
};

// Expands %d, %s, %v, %q and %% with the values in order.
std::string expandFormat(std::string_view format, std::span<const FormatArg> args);

// How many values a format takes: every "%" but "%%" and a lone "%" at the end.
constexpr std::size_t placeholderCount(std::string_view format) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (format[++i] != '%') ++count;
    }
    return count;
}

// Not constexpr on purpose: calling it while compiling is what reports the mismatch.
void formatPlaceholdersDoNotMatchItsValues();

// A format text whose placeholders are counted against its values when the program is compiled.
template <class... Values>
struct CheckedFormat {
    std::string_view text;
    consteval CheckedFormat(const char* format) : text(format) {
        if (placeholderCount(text) != sizeof...(Values)) formatPlaceholdersDoNotMatchItsValues();
    }
};
template <class... Values>
using FormatFor = CheckedFormat<std::type_identity_t<Values>...>;

}  // namespace ramblet
