// SPDX-License-Identifier: MIT
#include "prefixtargets.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ipprefix.hpp"
#include "netaddr.hpp"
#include "quote.hpp"

namespace ramblet {

namespace {

// The offset counts from the prefix's first address; callers keep it below the prefix's own count,
// so the sum never leaves the prefix.
std::array<std::uint8_t, 16> addressAt(const TargetPrefix& prefix, std::uint64_t offset) {
    return addressAfter(prefix.family, prefix.base, offset);
}

// An IPv4 prefix, or one of IPv4-mapped IPv6 addresses (probed as the IPv4 ones they map), loses
// its network and broadcast addresses below /31, as fping's -g takes them.
bool dropsEnds(const TargetPrefix& prefix) {
    // With fewer than two host bits (IPv4 /31 and /32, IPv6 /127 and /128) there is no separate
    // network or broadcast address, so both are kept.
    if (addressBits(prefix.family) - prefix.length < 2) return false;
    if (prefix.family == AF_INET) return true;
    in6_addr base{};
    std::memcpy(&base, prefix.base.data(), sizeof base);
    return prefix.length >= 96 && isIPv4Mapped(base);
}

// Whether the prefix's first address is an unspecified one (0.0.0.0, ::, ::ffff:0.0.0.0): no
// other address of a prefix -g takes can be one, and none is probed.
bool startsUnspecified(const TargetPrefix& prefix) { return isUnspecified(endpointOfAddress(prefix.family, prefix.base)); }

}  // namespace

// Any family other than AF_INET is taken as 16 bytes.
std::size_t addressBytes(int family) { return family == AF_INET ? 4 : 16; }

std::array<std::uint8_t, 16> addressAfter(int family, const std::array<std::uint8_t, 16>& base, std::uint64_t offset) {
    std::array<std::uint8_t, 16> address = base;
    for (std::size_t i = addressBytes(family); i-- > 0 && offset;) {
        const std::uint64_t sum = address[i] + (offset & 0xff);
        address[i] = static_cast<std::uint8_t>(sum);
        // The remaining offset and this byte's carry (at most 1, since the sum is at most 510) go
        // together to the next byte up.
        offset = (offset >> 8) + (sum >> 8);
    }
    return address;
}

Endpoint endpointOfAddress(int family, const std::array<std::uint8_t, 16>& address) {
    if (family == AF_INET) {
        in_addr v4{};
        std::memcpy(&v4, address.data(), sizeof v4);
        return ipv4Endpoint(v4, 0);
    }
    in6_addr v6{};
    std::memcpy(&v6, address.data(), sizeof v6);
    return ipv6Endpoint(v6, 0);
}

std::string addressText(int family, const std::array<std::uint8_t, 16>& address) {
    // INET6_ADDRSTRLEN also holds any IPv4 text, so one buffer serves both families.
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(family, address.data(), text, sizeof text);
    return text;
}

std::expected<TargetPrefix, std::string> parseTargetPrefix(std::string_view text) {
    const auto target = parseTarget(text);
    if (!target) return std::unexpected(target.error());
    const std::string& host = target->host;
    const std::size_t slash = host.find('/');
    if (slash == std::string::npos) return std::unexpected(std::string("missing '/' and prefix length"));
    const auto parsed = parseIpPrefix(host);
    if (!parsed && parsed.error().kind == IpPrefixError::Kind::notAnAddress)
        return std::unexpected(quote(host.substr(0, slash)) + " is not an IP address");
    // Every error other than notAnAddress is reported as a length out of range for the family the
    // error names.
    if (!parsed)
        return std::unexpected("prefix length " + quote(std::string_view(host).substr(slash + 1)) + " is not 0 to " +
                               std::to_string(addressBits(parsed.error().family)));
    // networkOf clears the host bits, so the base is the prefix's first address whatever host bits
    // were typed.
    const IpPrefix network = networkOf(*parsed);
    TargetPrefix prefix;
    prefix.family = network.family;
    prefix.base = network.bytes;
    prefix.length = network.length;
    prefix.port = target->port;
    const int length = prefix.length;
    // Counted from the host bits before anything is expanded: a /0 is refused as quickly as a /15.
    const int hostBits = addressBits(prefix.family) - length;
    // The host-bit test comes first and short-circuits, so a huge prefix is refused without
    // relying on the count. IPv4 /16 gives 65534 and IPv6 /112 gives 65536, which fit; IPv6 /111
    // has 131072 addresses and is refused.
    if (hostBits > 17 || prefixAddressCount(prefix) > mostPrefixAddresses) {
        std::string reason = "/";  // appended, not prepended: g++ 12 warns falsely of an overlap otherwise
        reason += std::to_string(length) + " holds more than " + std::to_string(mostPrefixAddresses) + " addresses";
        return std::unexpected(reason);
    }
    // Only the base address is checked for needing a zone.
    if (needsLinkZone(prefix.family, prefix.base))
        return std::unexpected(ipPrefixText(network) + ": link-local addresses need their interface, which -g does not take");
    if (prefixAddressCount(prefix) == 0)
        return std::unexpected(ipPrefixText(network) + " holds no address to probe (an unspecified address names no host)");
    return prefix;
}

bool needsLinkZone(int family, const std::array<std::uint8_t, 16>& address) {
    if (family != AF_INET6) return false;
    in6_addr v6{};
    std::memcpy(&v6, address.data(), sizeof v6);
    return needsZone(v6);
}

std::uint64_t prefixAddressCount(const TargetPrefix& prefix) {
    const int hostBits = addressBits(prefix.family) - prefix.length;
    // A shift by 64 or more bits is undefined, so the count saturates instead; that is far above
    // any cap.
    if (hostBits >= 64) return UINT64_MAX;
    const std::uint64_t all = std::uint64_t{1} << hostBits;
    if (dropsEnds(prefix)) return all - 2;
    return startsUnspecified(prefix) ? all - 1 : all;
}

std::vector<PingTarget> prefixTargets(const TargetPrefix& prefix) {
    const std::uint64_t count = prefixAddressCount(prefix);
    // A prefix that was not checked by parseTargetPrefix gives nothing rather than allocating past
    // the cap.
    if (count > mostPrefixAddresses) return {};
    // Without the first address when it is the network address or an unspecified one.
    const std::uint64_t first = dropsEnds(prefix) || startsUnspecified(prefix) ? 1 : 0;
    std::vector<PingTarget> targets;
    targets.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
        targets.push_back({addressText(prefix.family, addressAt(prefix, first + i)), prefix.port});
    return targets;
}

std::string prefixText(const TargetPrefix& prefix) {
    // The base holds no host bits, so the text is the network address, and it parses back to the
    // same prefix.
    const std::string network = addressText(prefix.family, prefix.base) + "/" + std::to_string(prefix.length);
    // IPv6 is bracketed so that parseTarget finds exactly one colon before the port.
    if (prefix.family == AF_INET6) return "[" + network + "]:" + std::to_string(prefix.port);
    return network + ":" + std::to_string(prefix.port);
}

}  // namespace ramblet
