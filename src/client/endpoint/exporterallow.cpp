// SPDX-License-Identifier: MIT
#include "exporterallow.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "quote.hpp"

namespace ramblet {

namespace {

// The address's bytes and family, an IPv4-mapped one as IPv4.
IpPrefix addressOf(const Endpoint& address) {
    IpPrefix found;
    if (address.family() == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address.storage);
        found.family = AF_INET;
        std::memcpy(found.bytes.data(), &v4.sin_addr, 4);
        found.length = 32;
    } else if (address.family() == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
        if (isIPv4Mapped(v6.sin6_addr)) {
            found.family = AF_INET;
            std::memcpy(found.bytes.data(), v6.sin6_addr.s6_addr + 12, 4);
            found.length = 32;
        } else {
            found.family = AF_INET6;
            std::memcpy(found.bytes.data(), v6.sin6_addr.s6_addr, 16);
            found.length = 128;
        }
    }
    return found;
}

bool holds(const IpPrefix& prefix, const IpPrefix& address) {
    return prefix.family == address.family && sameLeadingBits(prefix.bytes, address.bytes, prefix.length);
}

std::expected<IpPrefix, std::string> prefixIn(std::string_view whole, std::string_view text) {
    const auto prefix = parseIpPrefix(text);
    if (!prefix && prefix.error().kind == IpPrefixError::Kind::notAnAddress)
        return std::unexpected("--allow: " + quote(whole) +
                               " is not an address or prefix (such as 10.96.0.0/12, ::1 or [2001:db8::/32]:9596,7)");
    // Any other parse error is taken to be a length out of range, and the message gives the
    // family's bit count as the limit.
    if (!prefix)
        return std::unexpected("--allow: " + quote(whole) + ": the length after '/' must be 0 to " +
                               std::to_string(addressBits(prefix.error().family)));
    const IpPrefix network = networkOf(*prefix);
    if (network.bytes != prefix->bytes)
        return std::unexpected("--allow: " + quote(whole) + " has bits set beyond its length; the network is " +
                               ipPrefixText(network));
    return *prefix;
}

// "9596,7": decimal ports 1 to 65535, each once.
std::expected<std::vector<std::uint16_t>, std::string> portsIn(std::string_view whole, std::string_view text) {
    std::vector<std::uint16_t> ports;
    // The loop runs while `start <= size`, so an empty list or a trailing comma ("9596,") yields
    // an empty word, which is refused below.
    for (std::size_t start = 0; start <= text.size();) {
        // When no comma is left, find returns npos, which min turns into the end of the text.
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string_view word = text.substr(start, end - start);
        start = end + 1;
        unsigned port = 0;
        // from_chars refuses a sign, and it fails on values beyond `unsigned`. The check that
        // follows catches 0, trailing characters such as "7x", and anything above 65535.
        const auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), port);
        if (word.empty() || error != std::errc() || stop != word.data() + word.size() || port == 0 || port > 65535)
            return std::unexpected("--allow: " + quote(whole) + ": " + quote(word) +
                                   " is not a port (1 to 65535; several between commas)");
        // A repeated port is kept only at its first place: "7,9596,7" gives {7, 9596}.
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(static_cast<std::uint16_t>(port));
    }
    return ports;
}

// The words between `separator`s, appended one by one (g++ 12 warns falsely of an overlap when a
// separator is put before a word with +).
template <typename Words, typename Text>
std::string joined(const Words& words, std::string_view separator, Text text) {
    std::string all;
    for (const auto& word : words) {
        // A separator goes in only after something has been written, so none leads the result.
        if (!all.empty()) all += separator;
        all += text(word);
    }
    return all;
}

std::string portsText(std::span<const std::uint16_t> ports, std::string_view separator) {
    return joined(ports, separator, [](std::uint16_t port) { return std::to_string(port); });
}

}  // namespace

std::expected<AllowedPrefix, std::string> parseAllowedPrefix(std::string_view text) {
    std::string_view prefixText = text;
    std::optional<std::string_view> portList;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        const std::string_view rest = close == std::string_view::npos ? "" : text.substr(close + 1);
        // "[::1" has no closing bracket and "[::1]x" has something other than ':' after it; both
        // are refused. "[::1]:" passes here, and its empty port list is then refused by portsIn.
        if (close == std::string_view::npos || (!rest.empty() && !rest.starts_with(':')))
            return std::unexpected("--allow: " + quote(text) + " is not [IPV6-PREFIX] or [IPV6-PREFIX]:PORT[,PORT...]");
        prefixText = text.substr(1, close - 1);
        if (!rest.empty()) portList = rest.substr(1);
    } else if (const std::size_t colon = text.find(':');
               colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        // One colon: an IPv4 prefix and its ports. More: an IPv6 prefix alone.
        prefixText = text.substr(0, colon);
        portList = text.substr(colon + 1);
    }
    const auto prefix = prefixIn(text, prefixText);
    if (!prefix) return std::unexpected(prefix.error());
    if (text.starts_with('[') && prefix->family != AF_INET6)
        return std::unexpected("--allow: " + quote(text) + ": brackets are for an IPv6 prefix");
    // An entry with no ports gets 9596 and 7, so `ports` is never empty.
    AllowedPrefix allowed{*prefix, {usualEchoPorts.begin(), usualEchoPorts.end()}};
    if (portList) {
        auto ports = portsIn(text, *portList);
        if (!ports) return std::unexpected(ports.error());
        allowed.ports = std::move(*ports);
    }
    return allowed;
}

std::string allowedPrefixText(const AllowedPrefix& allowed) {
    const std::string network = ipPrefixText(allowed.prefix);
    // An IPv6 prefix is always bracketed and ports are always written, even for an entry typed
    // without them: "::1" comes back as "[::1/128]:9596,7".
    std::string text = allowed.prefix.family == AF_INET6 ? "[" + network + "]" : network;
    text += ":";
    text += portsText(allowed.ports, ",");
    return text;
}

Allowance allowanceOf(std::span<const AllowedPrefix> allowed, const Endpoint& target) {
    const IpPrefix address = addressOf(target);
    const std::uint16_t port = portOf(target);
    Allowance found = Allowance::addressOutside;
    for (const AllowedPrefix& entry : allowed) {
        if (!holds(entry.prefix, address)) continue;
        if (std::find(entry.ports.begin(), entry.ports.end(), port) != entry.ports.end()) return Allowance::allowed;
        found = Allowance::portOutside;
    }
    return found;
}

bool isAllowed(std::span<const AllowedPrefix> allowed, const Endpoint& target) {
    return allowanceOf(allowed, target) == Allowance::allowed;
}

std::vector<std::uint16_t> portsAllowedAt(std::span<const AllowedPrefix> allowed, const Endpoint& target) {
    const IpPrefix address = addressOf(target);
    std::vector<std::uint16_t> ports;
    // Every prefix holding the address adds its ports, with repeats dropped and first order kept.
    for (const AllowedPrefix& entry : allowed)
        if (holds(entry.prefix, address))
            for (const std::uint16_t port : entry.ports)
                if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    return ports;
}

std::string allowedListText(std::span<const AllowedPrefix> allowed) {
    return joined(allowed, ", ", allowedPrefixText);
}

std::expected<Endpoint, std::string> firstAllowed(std::span<const AllowedPrefix> allowed, std::string_view targetText,
                                                  std::span<const Endpoint> addresses) {
    // This is checked before the loop, so an empty list gets its own message rather than "outside
    // --allow ()".
    if (allowed.empty()) return std::unexpected(std::string("no --allow was given: every target is refused"));
    const Endpoint* portRefused = nullptr;
    // Addresses are tried in the order given, and the first allowed one wins. The first address
    // refused only for its port is remembered so the message can name it. With no addresses at
    // all, the result is the "outside" message with an empty address list.
    for (const Endpoint& address : addresses) {
        const Allowance allowance = allowanceOf(allowed, address);
        if (allowance == Allowance::allowed) return address;
        if (allowance == Allowance::portOutside && !portRefused) portRefused = &address;
    }
    const std::string target = "target " + printableHost(targetText) + " (" + joined(addresses, ", ", ipText) + ")";
    if (!portRefused) return std::unexpected(target + " is outside --allow (" + allowedListText(allowed) + ")");
    return std::unexpected(target + ": port " + std::to_string(portOf(*portRefused)) + " is not allowed at " +
                           ipText(*portRefused) + ", where --allow gives ports " +
                           portsText(portsAllowedAt(allowed, *portRefused), ", "));
}

std::expected<Endpoint, std::string> parseListenAddress(std::string_view text) {
    const std::string usage = "--serve: " + quote(text) + " is not [ADDRESS]:PORT";
    // The last colon separates the port, so "[::1]:9596" gives host "[::1]" and port "9596".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(usage);
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    std::uint16_t port = 0;
    // Parsing straight into uint16_t makes "70000" fail as out of range.
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size())
        return std::unexpected("--serve: " + quote(text) + ": the port must be 0 to 65535");
    if (host.empty()) {
        // Both families on one socket: the IPv6 any-address with IPv4 mapped onto it.
        return ipv6Endpoint(in6addr_any, port);
    }
    const bool bracketed = host.starts_with('[') && host.ends_with(']');
    if (bracketed) host = host.substr(1, host.size() - 2);
    const std::string address(host);
    in_addr v4{};
    in6_addr v6{};
    if (!bracketed && ::inet_pton(AF_INET, address.c_str(), &v4) == 1) return ipv4Endpoint(v4, port);
    if (bracketed && ::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return ipv6Endpoint(v6, port);
    return std::unexpected(usage + " (a numeric address, an IPv6 one in brackets)");
}

}  // namespace ramblet
