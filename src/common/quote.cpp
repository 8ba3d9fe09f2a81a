// SPDX-License-Identifier: MIT
#include "quote.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace ramblet {

namespace {

struct Decoded {
    char32_t rune;
    std::size_t width;
};

// One UTF-8 sequence at the start of the text; nothing for an invalid, overlong or
// surrogate sequence.
std::optional<Decoded> decodeUtf8(std::string_view text) {
    // Called only on non-empty text, so byte(0) exists; later bytes are read only after the length
    // check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t width;
    char32_t rune, minimum;
    if (lead < 0x80) return Decoded{lead, 1};
    // Lead bytes 0xc0 and 0xc1 can only start overlong forms, and past 0xf4 every value exceeds
    // U+10FFFF, so both fall to the rejection branch.
    if (lead >= 0xc2 && lead <= 0xdf) {
        width = 2, rune = lead & 0x1f, minimum = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        width = 3, rune = lead & 0x0f, minimum = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        width = 4, rune = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < width) return std::nullopt;
    for (std::size_t i = 1; i < width; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return std::nullopt;
        // Each continuation adds six bits: E2 82 AC builds 0x2, then 0x82, then 0x20AC, width 3.
        rune = (rune << 6) | (byte(i) & 0x3f);
    }
    // The minimum rejects overlong three- and four-byte forms; the upper bound catches F4 with a
    // high continuation byte.
    if (rune < minimum || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return std::nullopt;
    return Decoded{rune, width};
}

// Characters outside ASCII that are shown escaped: controls, separators other than the plain
// blank, invisible format characters, private use and noncharacters.
bool isPrintable(char32_t rune) {
    if (rune < 0x20 || rune == 0x7f) return false;
    // Plain ASCII after the controls needs no table lookup.
    if (rune < 0x7f) return true;
    struct Range {
        char32_t first, last;
    };
    static constexpr Range hidden[] = {
        {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
        {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x180e, 0x180e},   {0x1680, 0x1680},
        {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},
        {0x3000, 0x3000},   {0xd800, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},
        {0xfff9, 0xfffb},   {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
    };
    // Any range containing the rune hides it; the table is scanned linearly.
    for (const Range& range : hidden)
        if (rune >= range.first && rune <= range.last) return false;
    return (rune & 0xfffe) != 0xfffe;  // U+xFFFE and U+xFFFF are noncharacters in every plane
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

}  // namespace

std::string quote(std::string_view value) {
    std::string out = "\"";
    while (!value.empty()) {
        const auto decoded = decodeUtf8(value);
        if (!decoded) {
            out += "\\x";
            // A byte that starts no valid sequence is escaped alone and decoding resumes at the
            // next byte, so "\xff" becomes \xff.
            appendHex(out, static_cast<unsigned char>(value[0]), 2);
            value.remove_prefix(1);
            continue;
        }
        const char32_t rune = decoded->rune;
        switch (rune) {
        // Named escapes come before the printable test, so a tab prints as \t and not as \x09.
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (isPrintable(rune)) {
                // A printable rune is copied as its original bytes, with no re-encoding.
                out += value.substr(0, decoded->width);
            } else if (rune < 0x20 || rune == 0x7f) {
                out += "\\x";
                appendHex(out, rune, 2);
            } else if (rune < 0x10000) {
                out += "\\u";
                appendHex(out, rune, 4);
            } else {
                out += "\\U";
                appendHex(out, rune, 8);
            }
        }
        value.remove_prefix(decoded->width);
    }
    out += '"';
    return out;
}

std::string printableHost(std::string_view host) {
    const bool printable =
        std::all_of(host.begin(), host.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    return printable ? std::string(host) : quote(host);
}

}  // namespace ramblet
