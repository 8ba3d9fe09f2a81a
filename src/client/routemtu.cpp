// SPDX-License-Identifier: MIT
#include "routemtu.hpp"

#include <netinet/in.h>

#include "sockopt.hpp"

namespace ramblet {

// Any family other than AF_INET is read as IPv6, through IPV6_MTU at the IPPROTO_IPV6 level.
std::optional<int> routeMtu(int fd, int family) {
    return family == AF_INET ? intOption(fd, IPPROTO_IP, IP_MTU) : intOption(fd, IPPROTO_IPV6, IPV6_MTU);
}

}  // namespace ramblet
