#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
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

// "192.0.2.1" for IPv4 and IPv4-mapped addresses, RFC 5952 text for other IPv6 ones; never a zone.
std::string ipText(const Endpoint& endpoint);
std::string ipv6Text(const in6_addr& address);

// host:port, with an IPv6 host in brackets and its zone after a "%".
std::string endpointText(const Endpoint& endpoint);

// The system's error text, in lower case ("address already in use").
std::string errnoText(int code);

// A failed socket operation: "write udp [::]:9596->192.0.2.1:4000: sendto: operation not permitted".
struct OpError {
    std::string_view op;  // "listen", "read" or "write"
    std::optional<Endpoint> source;
    std::optional<Endpoint> addr;
    std::string_view syscall;
    int code = 0;
};

std::string describe(const OpError& error);

}  // namespace ramblet
