// SPDX-License-Identifier: MIT
#include "prefixtargets.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "quote.hpp"

namespace ramblet {

namespace {

int addressBits(int family) { return family == AF_INET ? 32 : 128; }

std::size_t addressBytes(int family) { return family == AF_INET ? 4 : 16; }

// The host part of the prefix cleared: its first address.
void clearHostBits(TargetPrefix& prefix) {
    const std::size_t bytes = addressBytes(prefix.family);
    for (std::size_t i = 0; i < bytes; ++i) {
        const int bitsBefore = static_cast<int>(i) * 8;
        // Bits of this byte inside the prefix. Example /20: bytes 0 and 1 keep 8, byte 2 keeps 4
        // (mask 0xf0), byte 3 keeps 0.
        const int keep = std::clamp(prefix.length - bitsBefore, 0, 8);
        const auto mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
        prefix.base[i] &= mask;
    }
}

// The address `offset` after the base; the offset fits the host part, so no carry leaves it.
std::array<std::uint8_t, 16> addressAt(const TargetPrefix& prefix, std::uint64_t offset) {
    std::array<std::uint8_t, 16> address = prefix.base;
    for (std::size_t i = addressBytes(prefix.family); i-- > 0 && offset;) {
        const std::uint64_t sum = address[i] + (offset & 0xff);
        address[i] = static_cast<std::uint8_t>(sum);
        offset = (offset >> 8) + (sum >> 8);
    }
    return address;
}

std::string addressText(int family, const std::array<std::uint8_t, 16>& address) {
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(family, address.data(), text, sizeof text);
    return text;
}

}  // namespace

std::expected<TargetPrefix, std::string> parseTargetPrefix(std::string_view text) {
    // Parsed as a single target first, so the port is read the same way, and the address and
    // prefix length stay together in the host part.
    const auto target = parseTarget(text);
    if (!target) return std::unexpected(target.error());
    const std::string& host = target->host;
    const std::size_t slash = host.find('/');
    if (slash == std::string::npos) return std::unexpected(std::string("missing '/' and prefix length"));
    const std::string address = host.substr(0, slash);
    const std::string_view lengthText = std::string_view(host).substr(slash + 1);
    TargetPrefix prefix;
    prefix.port = target->port;
    // IPv4 is tried first; inet_pton writes 4 or 16 bytes into base.
    if (::inet_pton(AF_INET, address.c_str(), prefix.base.data()) == 1)
        prefix.family = AF_INET;
    else if (::inet_pton(AF_INET6, address.c_str(), prefix.base.data()) == 1)
        prefix.family = AF_INET6;
    else
        return std::unexpected(quote(address) + " is not an IP address");
    int length = -1;
    // Refused: empty text, trailing characters such as "24x", and any value outside 0 to the
    // family's bit count.
    const auto [end, error] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    if (lengthText.empty() || error != std::errc() || end != lengthText.data() + lengthText.size() || length < 0 ||
        length > addressBits(prefix.family))
        return std::unexpected("prefix length " + quote(lengthText) + " is not 0 to " +
                               std::to_string(addressBits(prefix.family)));
    prefix.length = length;
    clearHostBits(prefix);
    // Counted from the host bits before anything is expanded: a /0 is refused as quickly as a /15.
    const int hostBits = addressBits(prefix.family) - length;
    // The first test refuses large prefixes from the host bits alone, for example an IPv6 /0 with
    // 128; the second applies mostPrefixAddresses to the count of the remaining ones.
    if (hostBits > 17 || prefixAddressCount(prefix) > mostPrefixAddresses) {
        std::string reason = "/";  // appended, not prepended: g++ 12 warns falsely of an overlap otherwise
        reason += std::to_string(length) + " holds more than " + std::to_string(mostPrefixAddresses) + " addresses";
        return std::unexpected(reason);
    }
    return prefix;
}

std::uint64_t prefixAddressCount(const TargetPrefix& prefix) {
    const int hostBits = addressBits(prefix.family) - prefix.length;
    // A shift by 64 or more is undefined, so such a prefix saturates at UINT64_MAX.
    if (hostBits >= 64) return UINT64_MAX;
    const std::uint64_t all = std::uint64_t{1} << hostBits;
    // IPv4 with at least 2 host bits leaves out the network and broadcast addresses: /24 gives 256
    // - 2 = 254, while /31 and /32 keep all of 2 and 1.
    return prefix.family == AF_INET && hostBits >= 2 ? all - 2 : all;
}

std::vector<PingTarget> prefixTargets(const TargetPrefix& prefix) {
    const std::uint64_t count = prefixAddressCount(prefix);
    // A prefix over the limit gives an empty list rather than a huge one.
    if (count > mostPrefixAddresses) return {};
    // Without the network address, the first, when the broadcast address goes too.
    const std::uint64_t first = prefix.family == AF_INET && addressBits(prefix.family) - prefix.length >= 2 ? 1 : 0;
    std::vector<PingTarget> targets;
    targets.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
        targets.push_back({addressText(prefix.family, addressAt(prefix, first + i)), prefix.port});
    return targets;
}

std::string prefixText(const TargetPrefix& prefix) {
    const std::string network = addressText(prefix.family, prefix.base) + "/" + std::to_string(prefix.length);
    // IPv6 goes in brackets so the colon before the port is not read as part of the address.
    if (prefix.family == AF_INET6) return "[" + network + "]:" + std::to_string(prefix.port);
    return network + ":" + std::to_string(prefix.port);
}

}  // namespace ramblet
