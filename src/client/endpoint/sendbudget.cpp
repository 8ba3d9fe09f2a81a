// SPDX-License-Identifier: MIT
#include "sendbudget.hpp"

#include <algorithm>

#include "udpsizes.hpp"

namespace ramblet {

namespace {

// a × b, at most UINT64_MAX.
std::uint64_t timesAtMost(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    // On overflow the product sticks at UINT64_MAX, so a huge probe is still larger than any limit
    // instead of wrapping to a small number.
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace

std::uint64_t datagramBytes(std::size_t payload, const Endpoint& to) {
    bool overIPv6 = to.family() == AF_INET6;
    // An IPv4-mapped IPv6 address goes out over IPv4, so it is charged the IPv4 header.
    if (overIPv6) overIPv6 = !isIPv4Mapped(reinterpret_cast<const sockaddr_in6&>(to.storage).sin6_addr);
    return payload + udpHeaderSize + (overIPv6 ? ipv6HeaderSize : ipv4HeaderSize);
}

std::uint64_t probeBytes(const ProbeSends& sends) { return timesAtMost(sends.datagrams, sends.datagramBytes); }

std::uint64_t bytesInASecond(const ProbeSends& sends) {
    // Sends at 0, interval, 2 × interval...: those before one second has passed.
    const std::uint64_t inASecond =
        sends.interval > 0 ? static_cast<std::uint64_t>((1'000'000'000 + sends.interval - 1) / sends.interval) : sends.datagrams;
    // Capped at the datagram count: 3 datagrams 100 ms apart make 3 in the second, not 10.
    return timesAtMost(std::min(inASecond, sends.datagrams), sends.datagramBytes);
}

std::expected<void, std::string> fitsSendLimits(const ProbeSends& sends, const SendLimits& limits) {
    const std::string datagrams =
        std::to_string(sends.datagrams) + " datagrams of " + std::to_string(sends.datagramBytes) + " bytes, IP and UDP headers counted";
    // The total is checked first, so a probe over both limits is refused for its total.
    if (probeBytes(sends) > limits.probeBytes)
        return std::unexpected("the probe would send " + std::to_string(probeBytes(sends)) + " bytes (" + datagrams +
                               "), more than the " + std::to_string(limits.probeBytes) + " one probe may send");
    if (bytesInASecond(sends) > limits.bytesPerSecond)
        return std::unexpected("the probe would send up to " + std::to_string(bytesInASecond(sends)) +
                               " bytes within a second (" + datagrams + "), more than the " +
                               std::to_string(limits.bytesPerSecond) + " a second every probe together may send");
    return {};
}

// The moved-from share loses its budget, so only one of the two gives the bytes back.
SendBudget::Share::Share(Share&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }

SendBudget::Share::~Share() {
    // Giving back is an atomic subtraction, so shares may end on any thread.
    if (budget_) budget_->taken_ -= bytes_;
}

std::expected<SendBudget::Share, std::string> SendBudget::take(std::uint64_t bytesPerSecond) {
    std::uint64_t before = taken_.load();
    // Bounded by the probes taking shares at the same moment: each failed exchange means another took one.
    for (;;) {
        // The limit is read again on every try, so a setLimit takes effect for the next take at
        // once.
        const std::uint64_t limit = limit_.load();
        // Written as before > limit - bytes so that before + bytes cannot overflow, with the first
        // test keeping the subtraction from wrapping: limit 1,250,000, taken 1,000,000 and 300,000
        // asked gives 1,000,000 > 950,000, refused.
        if (bytesPerSecond > limit || before > limit - bytesPerSecond)
            return std::unexpected("the probes running may send up to " + std::to_string(before) + " bytes a second of the " +
                                   std::to_string(limit) + " allowed, and this one up to " +
                                   std::to_string(bytesPerSecond) + "; try again when some have ended");
        // A failed exchange, spurious or not, loads the current total into before, and the check
        // runs again with it.
        if (taken_.compare_exchange_weak(before, before + bytesPerSecond)) return Share(this, bytesPerSecond);
    }
}

}  // namespace ramblet
