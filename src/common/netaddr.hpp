// SPDX-License-Identifier: MIT
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ramblet {

// A socket address of either family, as the kernel hands it over.
struct Endpoint {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* raw() { return reinterpret_cast<sockaddr*>(&storage); }
};

Endpoint ipv4Endpoint(in_addr address, std::uint16_t port);
Endpoint ipv6Endpoint(const in6_addr& address, std::uint16_t port, std::uint32_t scopeId = 0);

std::uint16_t portOf(const Endpoint& endpoint);
bool isIPv4Mapped(const in6_addr& address);
// ::ffff:a.b.c.d, the form in which a dual-stack socket names an IPv4 address.
in6_addr ipv4Mapped(in_addr address);
// True for IPv4 (also IPv4-mapped) and IPv6 multicast addresses.
bool isMulticast(const Endpoint& endpoint);

// An IPv4-mapped IPv6 address as the IPv4 address it maps, at the same port; any other as it is.
// A datagram to ::ffff:a.b.c.d leaves as IPv4 whatever the socket, so it is one to the system.
Endpoint withoutIPv4Mapping(const Endpoint& endpoint);
// 0.0.0.0, :: and ::ffff:0.0.0.0, which name no host: the kernel sends to them as to itself.
bool isUnspecified(const Endpoint& endpoint);
// Whether an IPv6 address means something only on one link, so that it needs an interface (its
// zone) to be reached: link-local unicast, and interface- or link-local multicast.
bool needsZone(const in6_addr& address);

// "192.0.2.1" for IPv4 and IPv4-mapped addresses, RFC 5952 text for other IPv6 ones; never a zone.
std::string ipText(const Endpoint& endpoint);
std::string ipv6Text(const in6_addr& address);

// host:port, with an IPv6 host in brackets and its zone after a "%".
std::string endpointText(const Endpoint& endpoint);
// The same for a host given as text: "example.test:9596", "[2001:db8::1]:9596".
std::string hostPortText(std::string_view host, std::uint16_t port);

}  // namespace ramblet
