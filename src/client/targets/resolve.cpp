// SPDX-License-Identifier: MIT
#include "resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "errnotext.hpp"

namespace ramblet {

namespace {

// A zone such as "%eth0" is cut off only for the IPv6 test; without a '%', find gives npos and
// substr keeps the whole host.
bool isAddressText(const std::string& host) {
    in6_addr bytes{};
    const std::string address = host.substr(0, host.find('%'));
    return ::inet_pton(AF_INET, host.c_str(), &bytes) == 1 || ::inet_pton(AF_INET6, address.c_str(), &bytes) == 1;
}

// Why no probe goes to an address a name gave: it names no host, or it is on a link that the
// name cannot say. Empty when it may be probed.
std::string whyNeverProbed(const Endpoint& endpoint) {
    // The unspecified test comes first, so it is reported in either family.
    if (isUnspecified(endpoint)) return ipText(endpoint) + ", an unspecified address";
    if (endpoint.family() != AF_INET6) return {};
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.storage);
    // A scope id of 0 means no interface was given, so the kernel cannot place the address on a
    // link.
    if (needsZone(sin6->sin6_addr) && sin6->sin6_scope_id == 0)
        return ipText(endpoint) + ", a link-local address without its interface";
    return {};
}

}  // namespace

Endpoint probedEndpoint(const Endpoint& found) {
    // Mapped addresses become IPv4 before anything else, so the family test and the deduplication
    // see the IPv4 address.
    Endpoint endpoint = withoutIPv4Mapping(found);
    if (endpoint.family() == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&endpoint.storage);
        // Clearing a scope id the address does not need makes two results that differ only in
        // scope give the same endpoint.
        if (!needsZone(sin6->sin6_addr)) sin6->sin6_scope_id = 0;
    }
    return endpoint;
}

std::expected<std::vector<Endpoint>, LookupError> resolveHost(const std::string& host, std::uint16_t port, int family) {
    // An address is taken in either family and then checked: ::ffff:192.0.2.1 is an IPv4 address.
    const bool address = isAddressText(host);
    addrinfo hints{};
    // Address text is looked up in either family so that a mapped address can be converted and
    // then tested against `family` below.
    hints.ai_family = address ? AF_UNSPEC : family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // The port is always decimal digits, so no service lookup is needed.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string portText = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
    if (rc != 0)
        return std::unexpected(
            LookupError{lookupFailureOfGai(rc), rc == EAI_SYSTEM ? errnoText(errno) : std::string(::gai_strerror(rc))});
    std::vector<Endpoint> endpoints;
    std::string unusable;
    bool otherFamily = false;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        Endpoint raw;
        // The result's own length is copied, so an IPv4 address fills only the start of the
        // storage.
        std::memcpy(&raw.storage, a->ai_addr, a->ai_addrlen);
        raw.length = a->ai_addrlen;
        const Endpoint endpoint = probedEndpoint(raw);
        if (family != AF_UNSPEC && endpoint.family() != family) {
            otherFamily = true;
            continue;
        }
        if (const std::string why = whyNeverProbed(endpoint); !why.empty()) {
            // Only the first reason is kept, for the message if no address at all can be probed.
            if (unusable.empty()) unusable = why;
            continue;
        }
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    // Reasons are tried in order: usable addresses first, then an address that is never probed,
    // then addresses of the other family only.
    if (!endpoints.empty()) return endpoints;
    if (!unusable.empty())
        return std::unexpected(LookupError{LookupFailure::noAddress, "no address to probe, only " + unusable});
    if (otherFamily) return std::unexpected(LookupError{LookupFailure::noAddress, ::gai_strerror(EAI_ADDRFAMILY)});
    return std::unexpected(LookupError{LookupFailure::noAddress, "no address of the asked family"});
}

}  // namespace ramblet
