// SPDX-License-Identifier: MIT
#pragma once
// A peer that reads how each probe arrived (its source, hop limit and DSCP/ECN byte) and never
// answers: what ramblet-ping's socket options did on the wire.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "harness.hpp"

namespace ramblet::test {

// A probe as the peer received it: from where, with which hop limit and which DSCP/ECN byte.
struct ProbeOnTheWire {
    Endpoint from;
    std::optional<int> hops, mark;
};

// A peer that reads how each datagram arrived; it never answers.
class MarkReader {
public:
    explicit MarkReader(const Endpoint& at) : socket_(at) {
        const bool v4 = at.family() == AF_INET;
        const int on = 1;
        ::setsockopt(socket_.fd(), v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_RECVTTL : IPV6_RECVHOPLIMIT, &on, sizeof on);
        ::setsockopt(socket_.fd(), v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_RECVTOS : IPV6_RECVTCLASS, &on, sizeof on);
    }
    Endpoint local() const { return socket_.local(); }

    std::optional<ProbeOnTheWire> next(std::chrono::milliseconds timeout = 2s) const {
        if (!readable(socket_.fd(), timeout)) return std::nullopt;
        char payload[65536];
        iovec iov{payload, sizeof payload};
        alignas(cmsghdr) char control[256];
        ProbeOnTheWire got;
        msghdr message{};
        message.msg_name = got.from.raw();
        message.msg_namelen = sizeof got.from.storage;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(socket_.fd(), &message, MSG_DONTWAIT) < 0) return std::nullopt;
        got.from.length = message.msg_namelen;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            int value = 0;
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                value = *CMSG_DATA(c);  // one byte
            else
                std::memcpy(&value, CMSG_DATA(c), sizeof value);
            if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT))
                got.hops = value;
            if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS))
                got.mark = value;
        }
        return got;
    }

private:
    UdpClient socket_;
};

}  // namespace ramblet::test
