// SPDX-License-Identifier: MIT
#pragma once
// A misbehaving echo for the tests of runs over many targets and flows.
#include <chrono>
#include <cstddef>
#include <thread>

#include "harness.hpp"

namespace ramblet::test {

// A peer that answers each probe by hand, and before that sends a datagram that is no probe from
// its own address and port (its flow's stray) and another from a port of its own (the run's, from
// no target), for `probes` probes or until the bound runs out.
class StrayingEcho {
public:
    explicit StrayingEcho(std::size_t probes) : socket_(loopback4(0)), other_(loopback4(0)), probes_(probes) {
        thread_ = std::thread([this] { serve(); });
    }
    ~StrayingEcho() {
        if (thread_.joinable()) thread_.join();
    }
    Endpoint local() const { return socket_.local(); }

private:
    void serve() {
        const auto until = Clock::now() + 15s;
        std::size_t answered = 0;
        while (answered < probes_ && Clock::now() < until) {
            const auto got = socket_.receive(500ms);
            if (!got) continue;
            // The strays first, so that they are in before the answer that may end the run.
            socket_.sendTo(got->from, "no probe");
            other_.sendTo(got->from, "no probe either");
            socket_.sendTo(got->from, got->payload);
            ++answered;
        }
    }

    UdpClient socket_;
    UdpClient other_;
    std::size_t probes_;
    std::thread thread_;
};

}  // namespace ramblet::test
