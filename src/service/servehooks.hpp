// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>

#include "netaddr.hpp"
#include "udpsocket.hpp"

namespace ramblet {

// What the serving path tells an observer about each datagram, in the order it happens: that
// it came in (with the reason it is not answered, if it is not), then how its reply fared.
// Plain mode leaves both empty, which costs one test of a pointer per datagram.
struct ServeHooks {
    void (*received)(const Endpoint& peer, std::size_t size, const char* refusal) = nullptr;
    // `error` is 0 when the reply went out, else the errno of its failed send.
    void (*answered)(const EchoSocket& socket, const Endpoint& peer, int error) = nullptr;
};

}  // namespace ramblet
