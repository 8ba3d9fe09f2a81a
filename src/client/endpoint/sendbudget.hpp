// SPDX-License-Identifier: MIT
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "netaddr.hpp"
#include "sendlimits.hpp"

namespace ramblet {

// What the probe endpoint's probes may send, in bytes on the wire: each probe within its own
// limit, and every probe running together within a rate, each holding a share of it while it runs.

// What one probe sends: its datagrams, each of the same size, one every `interval`.
struct ProbeSends {
    std::uint64_t datagrams = 0;
    std::uint64_t datagramBytes = 0;  // payload, UDP header and IP header
    std::int64_t interval = 0;        // nanoseconds
};

// A datagram of `payload` bytes to `to` on the wire: an IPv4-mapped address is reached over IPv4.
std::uint64_t datagramBytes(std::size_t payload, const Endpoint& to);

// All the probe's datagrams.
std::uint64_t probeBytes(const ProbeSends& sends);

// The most its datagrams add up to within any second: as many as fit a second at its interval
// (the first at the start), its count at most. This is the share of the rate it holds.
std::uint64_t bytesInASecond(const ProbeSends& sends);

// Whether one probe fits the limits on its own; the reason, with the figures, when it never could.
std::expected<void, std::string> fitsSendLimits(const ProbeSends& sends, const SendLimits& limits);

// The rate shared by the probes running at once. Thread-safe.
class SendBudget {
public:
    explicit SendBudget(std::uint64_t bytesPerSecond) : limit_(bytesPerSecond) {}
    SendBudget(const SendBudget&) = delete;
    SendBudget& operator=(const SendBudget&) = delete;

    // A probe's share, given back when it goes.
    class Share {
    public:
        Share(Share&& other) noexcept;
        Share& operator=(Share&&) = delete;
        Share(const Share&) = delete;
        ~Share();

    private:
        friend class SendBudget;
        Share(SendBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        SendBudget* budget_;
        std::uint64_t bytes_;
    };

    // `bytesPerSecond` of the rate, when that much is left; else the reason, with the figures.
    std::expected<Share, std::string> take(std::uint64_t bytesPerSecond);

    std::uint64_t taken() const { return taken_.load(); }
    std::uint64_t limit() const { return limit_.load(); }
    // A new rate for the shares taken from now on (a file of limits read again); those held keep
    // theirs until they go.
    void setLimit(std::uint64_t bytesPerSecond) { limit_ = bytesPerSecond; }

private:
    std::atomic<std::uint64_t> limit_;
    std::atomic<std::uint64_t> taken_ = 0;
};

}  // namespace ramblet
