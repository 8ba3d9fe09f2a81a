// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sendbudget.hpp"

namespace ramblet {
namespace {

// Parses the text as IPv4 first and falls back to IPv6, always with port 9596; text that is
// neither fails the test and yields an IPv6 endpoint of the zeroed address.
Endpoint addressOf(const char* text) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text, &v4) == 1) return ipv4Endpoint(v4, 9596);
    EXPECT_EQ(::inet_pton(AF_INET6, text, &v6), 1) << text;
    return ipv6Endpoint(v6, 9596);
}

// A datagram counts its UDP header and its IP header, of the family its packets really take.
TEST(SendFigures, CountHeadersByTheFamilyOnTheWire) {
    // 64 payload bytes plus an 8-byte UDP header and a 20-byte IPv4 header make 92; over IPv6 the
    // 40-byte header makes 112.
    EXPECT_EQ(datagramBytes(64, addressOf("192.0.2.1")), 92u);
    EXPECT_EQ(datagramBytes(64, addressOf("2001:db8::1")), 112u);
    // An IPv4-mapped IPv6 address travels as IPv4, so it counts the 20-byte header: 92, not 112.
    EXPECT_EQ(datagramBytes(64, addressOf("::ffff:192.0.2.1")), 92u);
    // 65507 + 8 + 20 = 65535, the largest IPv4 datagram.
    EXPECT_EQ(datagramBytes(65507, addressOf("192.0.2.1")), 65535u);
}

// What a probe sends in all and within any second, and which probes no limit could ever take.
TEST(SendFigures, BoundAProbeAndItsSecond) {
    struct Case {
        const char* name;
        ProbeSends sends;
        std::uint64_t total, inASecond;
        // Only the leading part of a refusal is given; the check below compares prefixes.
        std::optional<std::string> refused;
    };
    // The fields read as datagram count, bytes each and interval in nanoseconds: at 100 ms apart,
    // 10 of 100 datagrams of 1428 bytes fall within a second, so 14280; at 999,999,999 ns, the
    // first and second both fall within one second, so 2000.
    const std::vector<Case> cases = {
        {"the default probe", {3, 92, 100'000'000}, 276, 276, std::nullopt},
        {"ten a second for ten seconds", {100, 1428, 100'000'000}, 142'800, 14'280, std::nullopt},
        {"a second of 10 ms", {100, 1428, 10'000'000}, 142'800, 142'800, std::nullopt},
        {"one a second: the first and no other within it", {5, 1000, 1'000'000'000}, 5000, 1000, std::nullopt},
        {"an interval just short of a second: two within it", {5, 1000, 999'999'999}, 5000, 2000, std::nullopt},
        {"one large datagram", {1, 65535, 1'000'000}, 65535, 65535, std::nullopt},
        {"89 bytes asking 65 MB",
         {1000, 65535, 1'000'000},
         65'535'000,
         65'535'000,
         "the probe would send 65535000 bytes (1000 datagrams of 65535 bytes, IP and UDP headers counted), more than "
         "the 4000000 one probe may send"},
        {"within the probe's bytes, not the second's",
         {60, 65535, 1'000'000},
         3'932'100,
         3'932'100,
         "the probe would send up to 3932100 bytes within a second (60 datagrams of 65535 bytes, IP and UDP headers "
         "counted), more than the 1250000 a second every probe together may send"},
        {"exactly the probe's bytes", {40, 100'000, 1'000'000'000}, 4'000'000, 100'000, std::nullopt},
        {"a byte more", {40, 100'001, 1'000'000'000}, 4'000'040, 100'001, "the probe would send 4000040 bytes"},
        {"exactly the second's bytes", {10, 125'000, 100'000'000}, 1'250'000, 1'250'000, std::nullopt},
    };
    // The defaults, as the refusals show, allow 4,000,000 bytes per probe and 1,250,000 bytes a
    // second over all probes.
    const SendLimits limits;
    for (const Case& c : cases) {
        EXPECT_EQ(probeBytes(c.sends), c.total) << c.name;
        EXPECT_EQ(bytesInASecond(c.sends), c.inASecond) << c.name;
        const auto fits = fitsSendLimits(c.sends, limits);
        EXPECT_EQ(fits.has_value(), !c.refused) << c.name;
        if (!fits && c.refused) {
            // rfind at position 0 returns 0 only when the error begins with the expected text.
            EXPECT_EQ(fits.error().rfind(*c.refused, 0), 0u) << c.name << ": " << fits.error();
        }
    }
    // (UINT64_MAX / 2) * 3 exceeds 64 bits, so the result must saturate rather than wrap.
    EXPECT_EQ(probeBytes({UINT64_MAX / 2, 3, 1}), UINT64_MAX) << "a product past 64 bits is the most, not a wrapped one";
}

// Shares add up to the rate at most, with the figures in the refusal, and come back when they go.
TEST(SendBudget, SharesTheRateAndGivesItBack) {
    SendBudget budget(1000);
    {
        auto first = budget.take(600);
        ASSERT_TRUE(first.has_value());
        // 600 taken plus 401 asked is 1001, one past the 1000 allowed.
        const auto refused = budget.take(401);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(),
                  "the probes running may send up to 600 bytes a second of the 1000 allowed, and this one up to 401; try "
                  "again when some have ended");
        auto second = budget.take(400);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(budget.taken(), 1000u);
        EXPECT_FALSE(budget.take(1).has_value());
        // The moved-from share must not give its 600 back; only one of the two is counted when
        // both are destroyed.
        const SendBudget::Share moved = std::move(*first);  // the share moves; it is given back once
        EXPECT_EQ(budget.taken(), 1000u);
    }
    EXPECT_EQ(budget.taken(), 0u);
    // Nothing is held now, yet a request above the whole rate is refused; UINT64_MAX must not wrap
    // the sum.
    EXPECT_FALSE(budget.take(1001).has_value());
    EXPECT_FALSE(budget.take(UINT64_MAX).has_value());
    EXPECT_TRUE(budget.take(1000).has_value());
}

// Threads taking shares at once never hold more than the rate together.
TEST(SendBudget, HoldsUnderThreadsAtOnce) {
    SendBudget budget(10'000);
    std::atomic<std::uint64_t> held = 0, most = 0;
    std::atomic<int> refusals = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 2000; ++round) {
                const auto share = budget.take(3000);
                if (!share) {
                    ++refusals;
                    continue;
                }
                // held rises only after a share is granted and falls before the share is destroyed
                // at the end of the iteration, so it never exceeds what the budget has handed out.
                const std::uint64_t now = held += 3000;
                std::uint64_t seen = most.load();
                // On failure compare_exchange_weak reloads seen, so the loop stops once most is at
                // least now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                held -= 3000;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(most.load(), 9000u) << "three shares of 3000 fit 10000, a fourth never";
    // Every share has been destroyed once the threads are joined, so nothing stays taken.
    EXPECT_EQ(budget.taken(), 0u);
}

}  // namespace
}  // namespace ramblet
