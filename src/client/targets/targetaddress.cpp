// SPDX-License-Identifier: MIT
#include "targetaddress.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <memory>

#include "netaddr.hpp"
#include "quote.hpp"

namespace ramblet {

namespace {

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

std::unique_ptr<ifaddrs, IfAddrsDeleter> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return nullptr;
    return std::unique_ptr<ifaddrs, IfAddrsDeleter>(list);
}

bool isLinkLocalOf(const ifaddrs& entry) {
    return entry.ifa_addr && entry.ifa_addr->sa_family == AF_INET6 &&
           IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr)->sin6_addr);
}

// Whether the interface holds a link-local address: without one the kernel has no route to its
// link's fe80::/64 and refuses every send there ("network is unreachable").
bool hasLinkLocalAddress(const std::string& interface) {
    const auto list = interfaceAddresses();
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next)
        if (isLinkLocalOf(*entry) && entry->ifa_name && interface == entry->ifa_name) return true;
    return false;
}

// An interface to show in the example of a zone: one of this host's with a link-local address.
std::string exampleInterface() {
    const auto list = interfaceAddresses();
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next)
        if (isLinkLocalOf(*entry) && entry->ifa_name && !(entry->ifa_flags & IFF_LOOPBACK)) return entry->ifa_name;
    return "eth0";
}

// The interface a zone names, by name or by index; empty when it names none.
std::string interfaceOfZone(const std::string& zone) {
    if (::if_nametoindex(zone.c_str()) != 0) return zone;
    if (zone.empty() || zone.find_first_not_of("0123456789") != std::string::npos || zone.size() > 10) return {};
    char name[IF_NAMESIZE] = {};
    const unsigned long index = std::stoul(zone);
    if (index == 0 || index > UINT32_MAX || !::if_indextoname(static_cast<unsigned>(index), name)) return {};
    return name;
}

}  // namespace

std::expected<void, std::string> checkTargetHost(std::string_view host) {
    const std::size_t percent = host.find('%');
    const std::string address(host.substr(0, percent));
    const bool zoned = percent != std::string_view::npos;
    const std::string zone = zoned ? std::string(host.substr(percent + 1)) : std::string();
    const std::string shown = printableHost(host);
    const std::string unspecified = shown + ": an unspecified address names no host to probe";
    in_addr v4{};
    if (!zoned && ::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        if (v4.s_addr == 0) return std::unexpected(unspecified);
        return {};
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return {};  // a name
    if (isUnspecified(ipv6Endpoint(v6, 0))) return std::unexpected(unspecified);
    if (zoned && zone.empty()) return std::unexpected(shown + ": the interface after '%' is missing");
    const std::string interface = zoned ? interfaceOfZone(zone) : std::string();
    if (zoned && interface.empty()) return std::unexpected(shown + ": " + printableHost(zone) + " is not an interface");
    if (!needsZone(v6)) return {};
    if (!zoned)
        return std::unexpected(shown + ": a link-local address needs its interface: " + shown + "%" + exampleInterface());
    if (IN6_IS_ADDR_LINKLOCAL(&v6) && !hasLinkLocalAddress(interface))
        return std::unexpected(shown + ": " + printableHost(interface) +
                               " has no link-local address of its own, so nothing on its link can be reached");
    return {};
}

}  // namespace ramblet
