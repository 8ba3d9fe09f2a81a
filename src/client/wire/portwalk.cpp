// SPDX-License-Identifier: MIT
#include "portwalk.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <sstream>

namespace ramblet {

namespace {

// Linux's ip_local_port_range when nobody changed it.
constexpr PortRange linuxDefaultRange{32768, 60999};

// A decimal number at the start of `text` after blanks, and the rest.
std::optional<unsigned> numberAt(std::string_view& text) {
    // Only spaces and tabs are skipped. Text that is empty or all blanks gives nothing.
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);
    unsigned value = 0;
    // from_chars fails when no digit starts the text or when the value overflows `unsigned`. A
    // minus sign is not accepted for an unsigned type.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

std::optional<PortRange> parsePortRange(std::string_view text) {
    const auto low = numberAt(text);
    const auto high = numberAt(text);
    // After two numbers only spaces, tabs and newlines may remain. "32768\t60999\n" parses, while
    // a third number or any other character rejects the text.
    if (!low || !high || text.find_first_not_of(" \t\n") != std::string_view::npos) return std::nullopt;
    // Values above 65535 are rejected before the narrowing casts below.
    if (*low == 0 || *low > *high || *high > 65535) return std::nullopt;
    return PortRange{static_cast<std::uint16_t>(*low), static_cast<std::uint16_t>(*high)};
}

PortRange ephemeralPortRange() {
    // A file that cannot be opened yields empty text, which fails to parse, so the default is
    // used.
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    std::ostringstream text;
    text << file.rdbuf();
    return parsePortRange(text.str()).value_or(linuxDefaultRange);
}

PortWalk shuffledPortWalk(PortRange range, std::uint64_t seed) {
    PortWalk walk;
    // One slot per port, both ends included: 32768-60999 gives 60999 - 32768 + 1 = 28232 ports.
    walk.order.resize(static_cast<std::size_t>(range.high - range.low) + 1);
    std::iota(walk.order.begin(), walk.order.end(), range.low);
    // The same seed gives the same order with a given standard library, since mt19937_64 is
    // deterministic.
    std::shuffle(walk.order.begin(), walk.order.end(), std::mt19937_64(seed));
    return walk;
}

std::uint16_t nextPort(PortWalk& walk) {
    // A walk with no ports, such as a default PortWalk, gives port 0.
    if (walk.order.empty()) return 0;
    // Past the last port the index wraps to zero, and the same shuffled order repeats.
    if (walk.next >= walk.order.size()) walk.next = 0;
    return walk.order[walk.next++];
}

}  // namespace ramblet
