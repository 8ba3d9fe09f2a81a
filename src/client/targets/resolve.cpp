// SPDX-License-Identifier: MIT
#include "resolve.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "errnotext.hpp"

namespace ramblet {

std::expected<std::vector<Endpoint>, LookupError> resolveHost(const std::string& host, std::uint16_t port, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string portText = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
    if (rc != 0)
        return std::unexpected(
            LookupError{lookupFailureOfGai(rc), rc == EAI_SYSTEM ? errnoText(errno) : std::string(::gai_strerror(rc))});
    std::vector<Endpoint> endpoints;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        Endpoint endpoint;
        std::memcpy(&endpoint.storage, a->ai_addr, a->ai_addrlen);
        endpoint.length = a->ai_addrlen;
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    if (endpoints.empty()) return std::unexpected(LookupError{LookupFailure::noAddress, "no address of the asked family"});
    return endpoints;
}

}  // namespace ramblet
