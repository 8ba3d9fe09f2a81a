// SPDX-License-Identifier: MIT
// The target lists a run over many targets is built from (-g prefixes, --file lists) and the test
// that flags a target's flows: each is held to what it promises, not only to not crashing.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "flowoutliers.hpp"
#include "fuzzinput.hpp"
#include "pingargs.hpp"
#include "prefixtargets.hpp"
#include "targetfile.hpp"
#include "targetrange.hpp"

namespace {

using fuzz::require;
using namespace ramblet;

// Expanding the largest prefixes takes a fuzzer too long per input; their count is still checked.
constexpr std::uint64_t mostExpanded = 4096;

std::array<std::uint8_t, 16> addressBytes(int family, const std::string& host) {
    std::array<std::uint8_t, 16> bytes{};
    require(::inet_pton(family, host.c_str(), bytes.data()) == 1);
    return bytes;
}

// A prefix reads back from its own text; it gives as many addresses as it counts, each once, in
// ascending order, each inside it and at its port, and an IPv4 prefix shorter than /31 neither its
// network nor its broadcast address.
void checkPrefix(std::string_view text) {
    const auto prefix = parseTargetPrefix(text);
    if (!prefix) {
        require(!prefix.error().empty() && prefix.error().find('\n') == std::string::npos);
        return;
    }
    const auto again = parseTargetPrefix(prefixText(*prefix));
    require(again && again->family == prefix->family && again->base == prefix->base &&
            again->length == prefix->length && again->port == prefix->port);
    const std::uint64_t count = prefixAddressCount(*prefix);
    require(count >= 1 && count <= mostPrefixAddresses);
    if (count > mostExpanded) return;
    const std::vector<PingTarget> targets = prefixTargets(*prefix);
    require(targets.size() == count);
    const bool v4 = prefix->family == AF_INET;
    const std::size_t bytes = v4 ? 4 : 16;
    const int hostBits = (v4 ? 32 : 128) - prefix->length;
    std::array<std::uint8_t, 16> previous{};
    for (std::size_t i = 0; i < targets.size(); ++i) {
        require(targets[i].port == prefix->port);
        const auto address = addressBytes(prefix->family, targets[i].host);
        for (std::size_t b = 0; b < bytes; ++b) {
            // The bits of this byte that belong to the prefix must match its base.
            const int prefixBitsHere = std::clamp(prefix->length - static_cast<int>(b) * 8, 0, 8);
            const auto mask = static_cast<std::uint8_t>(0xff00 >> prefixBitsHere);
            require((address[b] & mask) == (prefix->base[b] & mask));
        }
        if (i > 0) require(std::memcmp(previous.data(), address.data(), bytes) < 0);
        previous = address;
        if (v4 && hostBits >= 2) {
            const std::uint32_t value = (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                                        (std::uint32_t{address[2]} << 8) | address[3];
            const std::uint32_t hostMask = (std::uint32_t{1} << hostBits) - 1;
            require((value & hostMask) != 0 && (value & hostMask) != hostMask);
        }
    }
}

// A range (its two ends split at the first NUL) reads back from its own text; it gives as many
// addresses as it counts, each once, in ascending order, at its port, and never an unspecified one.
void checkRange(std::string_view text) {
    const std::size_t split = std::min(text.find('\0'), text.size());
    const auto range = parseTargetRange(text.substr(0, split), split < text.size() ? text.substr(split + 1) : "");
    if (!range) {
        require(!range.error().empty() && range.error().find('\n') == std::string::npos);
        return;
    }
    const auto again = parseTargetRangeText(rangeText(*range));
    require(again && again->family == range->family && again->first == range->first && again->last == range->last &&
            again->port == range->port);
    const std::uint64_t count = rangeAddressCount(*range);
    require(count >= 1 && count <= mostPrefixAddresses);
    if (count > mostExpanded) return;
    const std::vector<PingTarget> targets = rangeTargets(*range);
    require(targets.size() == count);
    const std::size_t bytes = range->family == AF_INET ? 4 : 16;
    std::array<std::uint8_t, 16> previous{};
    for (std::size_t i = 0; i < targets.size(); ++i) {
        require(targets[i].port == range->port);
        const auto address = addressBytes(range->family, targets[i].host);
        require(std::any_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(bytes),
                            [](std::uint8_t b) { return b != 0; }));
        require(std::memcmp(range->first.data(), address.data(), bytes) <= 0 &&
                std::memcmp(address.data(), range->last.data(), bytes) <= 0);
        if (i > 0) require(std::memcmp(previous.data(), address.data(), bytes) < 0);
        previous = address;
    }
}

// What a list gives reads back the same, written one target per line as the run names them.
void checkList(std::string_view text) {
    const auto targets = parseTargetLines(text);
    if (!targets) {
        require(!targets.error().empty() && targets.error().find('\n') == std::string::npos);
        return;
    }
    require(targets->size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::string written;
    for (const PingTarget& target : *targets) {
        require(!target.host.empty() && target.port != 0);
        written += targetText(target) + "\n";
    }
    const auto again = parseTargetLines(written);
    require(again && again->size() == targets->size());
    for (std::size_t i = 0; i < targets->size(); ++i)
        require((*again)[i].host == (*targets)[i].host && (*again)[i].port == (*targets)[i].port);
}

// The flows' test: its loss reference is never below the median flow's own loss rate, so a flow
// flagged by loss lost more than that and the better half is never flagged; one flagged by round
// trip is slower than every flow of the better half by round trip on enough round trips; identical
// flows are never flagged, and nothing is with fewer than two flows.
void checkOutliers(fuzz::Input input) {
    const std::size_t count = input.take<std::uint8_t>() % 17;
    const bool identical = input.take<std::uint8_t>() & 1;
    std::vector<FlowFigures> flows;
    for (std::size_t i = 0; i < count; ++i) {
        if (identical && i > 0) {
            flows.push_back(flows.front());
            continue;
        }
        FlowFigures flow;
        flow.settled = input.take<std::uint8_t>();
        flow.lost = flow.settled ? input.take<std::uint8_t>() % (flow.settled + 1) : 0;
        flow.roundTrips = std::min<std::uint64_t>(input.take<std::uint8_t>(), flow.settled - flow.lost);
        flow.median = input.take<std::uint16_t>();
        flow.p99 = flow.median + input.take<std::uint16_t>();
        flows.push_back(flow);
    }
    const std::vector<OutlierFinding> findings = findOutliers(flows);
    require(findings.size() == flows.size());

    std::vector<double> lossRates, medians;
    for (const FlowFigures& flow : flows) {
        if (flow.settled) lossRates.push_back(static_cast<double>(flow.lost) / static_cast<double>(flow.settled));
        if (flow.roundTrips >= leastRoundTrips) medians.push_back(flow.median);
    }
    std::sort(lossRates.begin(), lossRates.end());
    std::sort(medians.begin(), medians.end());
    const double medianLoss = lossRates.empty() ? 0 : lossRates[(lossRates.size() + 1) / 2 - 1];
    const double medianRoundTrip = medians.empty() ? 0 : medians[(medians.size() + 1) / 2 - 1];
    std::size_t byLoss = 0, byRoundTrip = 0;
    for (std::size_t i = 0; i < flows.size(); ++i) {
        const OutlierFinding& finding = findings[i];
        require(finding.lossChance >= 0 && finding.lossChance <= 1);
        require(finding.referenceRate >= 0 && finding.referenceRate <= 1);
        if (flows.size() < 2 || identical) require(!finding.flagged());
        if (flows[i].settled && lossRates.size() >= 2) require(finding.referenceRate >= medianLoss - 1e-9);
        if (finding.byLoss) {
            ++byLoss;
            require(flows[i].settled > 0 && finding.lossChance < lossThreshold &&
                    static_cast<double>(flows[i].lost) / static_cast<double>(flows[i].settled) > finding.referenceRate);
        }
        if (finding.byRoundTrip) {
            ++byRoundTrip;
            require(flows[i].roundTrips >= leastRoundTrips && flows[i].median > medianRoundTrip);
            for (const FlowFigures& other : flows)  // the better half by round trip
                if (other.roundTrips >= leastRoundTrips && other.median <= medianRoundTrip) require(flows[i].median > other.p99);
        }
    }
    require(byLoss <= lossRates.size() / 2 && byRoundTrip <= medians.size() / 2);
    // The tail is a chance, and shrinks as more successes are asked for.
    const std::uint64_t trials = input.take<std::uint8_t>();
    const double rate = input.take<std::uint8_t>() / 255.0;
    require(binomialTail(trials, 0, rate) >= 1 - 1e-9);
    double before = 1;
    for (std::uint64_t k = 0; k <= trials + 1; ++k) {
        const double tail = binomialTail(trials, k, rate);
        require(tail >= -1e-12 && tail <= 1 + 1e-9 && tail <= before + 1e-9);
        before = tail;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: checkPrefix(text); break;
        case 1: checkList(text); break;
        case 2: checkRange(text); break;
        default: checkOutliers({data + 1, size - 1}); break;
    }
    return 0;
}
