// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "exporterhttp.hpp"
#include "fd.hpp"

namespace ramblet {
namespace {

using namespace std::chrono_literals;

// A connected pair of TCP sockets on loopback: the server's end and the client's.
struct TcpPair {
    UniqueFd served, client;
};

TcpPair tcpPair() {
    TcpPair pair;
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
    pair.client = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    pair.served = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return pair;
}

// A client that closes or resets has gone; one that is quiet or sends more has not, and what it
// sent is read away so that it wakes no one again.
TEST(ConnectionClosed, TellsALeavingClientFromOneThatSpeaks) {
    struct Case {
        const char* name;
        std::function<void(TcpPair&)> client;
        bool gone;
    };
    const auto sends = [](TcpPair& pair) { ASSERT_EQ(::send(pair.client.get(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16); };
    const Case cases[] = {
        {"quiet", [](TcpPair&) {}, false},
        {"sends more", sends, false},
        {"closes", [](TcpPair& pair) { pair.client = UniqueFd(); }, true},
        {"sends, then closes", [&](TcpPair& pair) { sends(pair), pair.client = UniqueFd(); }, true},
        {"closes its sending side", [](TcpPair& pair) { ::shutdown(pair.client.get(), SHUT_WR); }, true},
        {"resets",
         [](TcpPair& pair) {
             const linger abort{1, 0};
             ::setsockopt(pair.client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             pair.client = UniqueFd();
         },
         true},
    };
    for (const Case& c : cases) {
        TcpPair pair = tcpPair();
        c.client(pair);
        std::this_thread::sleep_for(50ms);  // for loopback to carry it
        EXPECT_EQ(connectionClosed(pair.served.get()), c.gone) << c.name;
        EXPECT_EQ(connectionClosed(pair.served.get()), c.gone) << c.name << ", asked again";
        if (!c.gone) {
            char byte = 0;
            EXPECT_LT(::recv(pair.served.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK), 0) << c.name << ": nothing left to read";
        }
    }
}

}  // namespace
}  // namespace ramblet
