// SPDX-License-Identifier: MIT
#include "format.hpp"

#include "quote.hpp"

namespace ramblet {

void FormatArg::appendTo(std::string& out, char verb) const {
    switch (kind_) {
    // The verb is not checked for integers: an integer is written in decimal under any verb, %q
    // included.
    case Kind::integer:
        out += std::to_string(integer_);
        return;
    case Kind::text:
        // Only %q quotes. Every other verb, %d included, copies the text as it is.
        if (verb == 'q')
            out += quote(text_);
        else
            out += text_;
        return;
    case Kind::described:
        // The owner's function writes the value, whatever the verb.
        describe_(out, value_);
        return;
    }
}

void formatPlaceholdersDoNotMatchItsValues() {}

std::string expandFormat(std::string_view format, std::span<const FormatArg> args) {
    std::string out;
    // This reserves room for 32 characters per value. The string still grows if more is needed.
    out.reserve(format.size() + 32 * args.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // A lone "%" at the end is copied literally, as placeholderCount also treats it.
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        const char verb = format[++i];
        if (verb == '%') {
            out += '%';
        } else if (next < args.size()) {
            args[next++].appendTo(out, verb);
        } else {
            // With more placeholders than values, "%d" gives "%!d(MISSING)". Extra values are
            // never written.
            out += "%!";
            out += verb;
            out += "(MISSING)";
        }
    }
    return out;
}

}  // namespace ramblet
