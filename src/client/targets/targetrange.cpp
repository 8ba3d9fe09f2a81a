// SPDX-License-Identifier: MIT
#include "targetrange.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "netaddr.hpp"
#include "prefixtargets.hpp"
#include "quote.hpp"

namespace ramblet {

namespace {

// Whether a target's text gives its port: "[ADDRESS]:PORT", or HOST:PORT with one colon.
bool givesPort(std::string_view text) {
    if (text.starts_with('[')) return text.find("]:") != std::string_view::npos;
    return std::count(text.begin(), text.end(), ':') == 1;
}

// One end as written. `port` stays empty when the text gives none, so parseTargetRange can tell a
// port the user wrote from one parseTarget filled in.
struct RangeEnd {
    int family = 0;
    std::array<std::uint8_t, 16> bytes{};
    std::optional<std::uint16_t> port;
};

std::expected<RangeEnd, std::string> parseEnd(std::string_view text) {
    const auto target = parseTarget(text);
    if (!target) return std::unexpected(quote(text) + ": " + target.error());
    RangeEnd end;
    // IPv4 is tried first, then IPv6. Either writes into the 16-byte array, and IPv4 fills only
    // the first four bytes. A host name fails both.
    if (::inet_pton(AF_INET, target->host.c_str(), end.bytes.data()) == 1)
        end.family = AF_INET;
    else if (::inet_pton(AF_INET6, target->host.c_str(), end.bytes.data()) == 1)
        end.family = AF_INET6;
    else
        return std::unexpected(quote(target->host) + " is not an IP address");
    // parseTarget always yields a port number, so givesPort decides whether it came from the text.
    if (givesPort(text)) end.port = target->port;
    return end;
}

// last - first, when it is below 2^64; nothing when first is after last or the span is wider.
std::optional<std::uint64_t> span(const TargetRange& range) {
    // Only the bytes the family uses are compared and subtracted. The rest of the arrays is
    // ignored.
    const std::size_t bytes = addressBytes(range.family);
    // The bytes are in network order, most significant first, so a lexicographic compare is a
    // numeric one. A last address below the first gives nothing.
    if (std::lexicographical_compare(range.last.begin(), range.last.begin() + static_cast<std::ptrdiff_t>(bytes),
                                     range.first.begin(), range.first.begin() + static_cast<std::ptrdiff_t>(bytes)))
        return std::nullopt;
    std::array<std::uint8_t, 16> difference{};
    int borrow = 0;
    for (std::size_t i = bytes; i-- > 0;) {
        const int d = range.last[i] - range.first[i] - borrow;
        borrow = d < 0;
        difference[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        // Only the low eight bytes fit in 64 bits. For IPv6, a nonzero byte among the first eight
        // means the span is at least 2^64 and gives UINT64_MAX. For IPv4 that test never holds and
        // all four bytes are taken.
        if (i + 8 < bytes && difference[i] != 0) return UINT64_MAX;
        if (i + 8 >= bytes) value = (value << 8) | difference[i];
    }
    return value;
}

std::array<std::uint8_t, 16> addressAt(const TargetRange& range, std::uint64_t offset) {
    return addressAfter(range.family, range.first, offset);
}

// Only a range's first address can be an unspecified one (each is the lowest of its kind that a
// range of at most mostPrefixAddresses addresses can reach from below).
bool startsUnspecified(const TargetRange& range) { return isUnspecified(endpointOfAddress(range.family, range.first)); }

}  // namespace

// Each end is parsed on its own, and the first end that fails gives its error.
std::expected<TargetRange, std::string> parseTargetRange(std::string_view start, std::string_view end) {
    const auto first = parseEnd(start);
    if (!first) return std::unexpected(first.error());
    const auto last = parseEnd(end);
    if (!last) return std::unexpected(last.error());
    if (first->family != last->family)
        return std::unexpected(std::string("the ends are of two families, ") +
                               (first->family == AF_INET ? "IPv4 and IPv6" : "IPv6 and IPv4"));
    // Ports clash only when both ends give one. A port given on one end alone applies to the whole
    // range.
    if (first->port && last->port && *first->port != *last->port)
        return std::unexpected("the ends give two ports, " + std::to_string(*first->port) + " and " +
                               std::to_string(*last->port));
    TargetRange range;
    range.family = first->family;
    range.first = first->bytes;
    range.last = last->bytes;
    // The first end's port wins, then the last end's, then defaultPort.
    range.port = first->port ? *first->port : last->port ? *last->port : static_cast<std::uint16_t>(defaultPort);
    const auto width = span(range);
    if (!width) return std::unexpected(std::string("the start comes after the end"));
    // The width is last - first, one less than the count, so this rejects more than
    // mostPrefixAddresses addresses. It also catches UINT64_MAX from a span wider than 2^64.
    if (*width >= mostPrefixAddresses)
        return std::unexpected("it holds more than " + std::to_string(mostPrefixAddresses) + " addresses");
    if (needsLinkZone(range.family, range.first) || needsLinkZone(range.family, range.last))
        return std::unexpected(std::string("link-local addresses need their interface, which -g does not take"));
    if (rangeAddressCount(range) == 0)
        return std::unexpected(std::string("it holds no address to probe (an unspecified address names no host)"));
    return range;
}

std::uint64_t rangeAddressCount(const TargetRange& range) {
    const auto width = span(range);
    // A reversed range and one too wide to count both give UINT64_MAX.
    if (!width || *width == UINT64_MAX) return UINT64_MAX;
    return *width + 1 - (startsUnspecified(range) ? 1 : 0);
}

std::vector<PingTarget> rangeTargets(const TargetRange& range) {
    const std::uint64_t count = rangeAddressCount(range);
    // An oversized count gives an empty list rather than a huge allocation. parseTargetRange never
    // returns a range this large.
    if (count > mostPrefixAddresses) return {};
    // When the first address is unspecified, the walk starts one past it. The `count` addresses
    // then run from first + 1 to last.
    const std::uint64_t first = startsUnspecified(range) ? 1 : 0;
    std::vector<PingTarget> targets;
    targets.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
        targets.push_back({addressText(range.family, addressAt(range, first + i)), range.port});
    return targets;
}

std::string rangeText(const TargetRange& range) {
    const std::string ends = addressText(range.family, range.first) + "-" + addressText(range.family, range.last);
    // IPv6 brackets both ends together, so the addresses' colons stay apart from the port's colon.
    if (range.family == AF_INET6) return "[" + ends + "]:" + std::to_string(range.port);
    return ends + ":" + std::to_string(range.port);
}

std::expected<TargetRange, std::string> parseTargetRangeText(std::string_view text) {
    const auto target = parseTarget(text);
    if (!target) return std::unexpected(target.error());
    // The first dash splits the host, since no IPv4 or IPv6 address contains one.
    const std::size_t dash = target->host.find('-');
    if (dash == std::string::npos) return std::unexpected(std::string("missing '-' between the ends"));
    const std::string port = ":" + std::to_string(target->port);
    const std::string start = target->host.substr(0, dash), end = target->host.substr(dash + 1);
    // A colon in the start means IPv6, so each end is bracketed again. Each end carries the same
    // port, so givesPort sees it on both and the two agree.
    const bool v6 = start.find(':') != std::string::npos;
    return parseTargetRange(v6 ? "[" + start + "]" + port : start + port, v6 ? "[" + end + "]" + port : end + port);
}

// The port rides on the end word alone. parseTargetRange takes a port from either end.
std::array<std::string, 2> rangeWords(const TargetRange& range) {
    return {addressText(range.family, range.first),
            hostPortText(addressText(range.family, range.last), range.port)};
}

}  // namespace ramblet
