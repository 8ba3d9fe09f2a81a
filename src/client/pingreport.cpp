// SPDX-License-Identifier: MIT
#include "pingreport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "duration.hpp"
#include "errnotext.hpp"
#include "familysizes.hpp"

namespace ramblet {

namespace {

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string percentText(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return "0%";
    char text[32];
    std::snprintf(text, sizeof text, "%.4g%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::string millisText(double nanos) { return fixed(nanos / 1e6, 3); }

std::string replyLine(std::size_t bytes, std::string_view from, std::uint64_t sequence, const ReplyVerdict& verdict,
                      std::size_t differing) {
    std::string line = std::to_string(bytes) + " bytes from " + std::string(from) + ": seq=" + std::to_string(sequence) +
                       " time=" + millisText(static_cast<double>(verdict.roundTrip)) + " ms";
    if (verdict.kind == ReplyKind::duplicate) line += " (DUP!)";
    if (verdict.reordered) line += " (reordered)";
    if (differing && verdict.kind != ReplyKind::duplicate)
        line += " (corrupted: " + plural(differing, "byte differs", "bytes differ") + ")";
    if (verdict.kind == ReplyKind::late) line += " (late)";
    return line;
}

std::string histogramText(std::span<const std::int64_t> roundTrips) {
    if (roundTrips.size() < 2) return {};
    const auto [low, high] = std::minmax_element(roundTrips.begin(), roundTrips.end());
    const double lowest = static_cast<double>(std::max<std::int64_t>(*low, 1));
    const double highest = static_cast<double>(std::max<std::int64_t>(*high, 1));
    constexpr std::size_t maxRows = 10;
    constexpr std::size_t barWidth = 40;
    const std::size_t rows = highest > lowest ? std::min(maxRows, roundTrips.size()) : 1;
    const double ratio = highest / lowest;
    const auto bound = [&](std::size_t row) { return lowest * std::pow(ratio, static_cast<double>(row) / static_cast<double>(rows)); };

    std::vector<std::uint64_t> counts(rows, 0);
    for (const std::int64_t rtt : roundTrips) {
        std::size_t row = 0;
        while (row + 1 < rows && static_cast<double>(rtt) >= bound(row + 1)) ++row;
        ++counts[row];
    }
    const std::uint64_t most = *std::max_element(counts.begin(), counts.end());
    std::string text = "round trips (ms):\n";
    for (std::size_t row = 0; row < rows; ++row) {
        const auto bar = static_cast<std::size_t>(std::llround(static_cast<double>(counts[row] * barWidth) / static_cast<double>(most)));
        char line[128];
        std::snprintf(line, sizeof line, "%10s - %-10s |%-*s| %llu\n", millisText(bound(row)).c_str(),
                      millisText(bound(row + 1)).c_str(), static_cast<int>(barWidth), std::string(bar, '#').c_str(),
                      static_cast<unsigned long long>(counts[row]));
        text += line;
    }
    return text;
}

std::string summaryText(std::string_view target, const PingTally& tally, std::int64_t elapsedNanos) {
    std::string text = "\n--- " + std::string(target) + " ramblet-ping statistics ---\n";
    text += plural(tally.transmitted(), "probe", "probes") + " transmitted, " + std::to_string(tally.received) +
            " received, " + percentText(tally.lost(), tally.transmitted()) + " loss, " +
            plural(tally.duplicates, "duplicate", "duplicates") + ", " + std::to_string(tally.reordered) + " reordered, " +
            std::to_string(tally.corrupted) + " corrupted, " + std::to_string(tally.late) + " late";
    if (tally.errors) text += ", " + plural(tally.errors, "error", "errors");
    text += ", time " + std::to_string(elapsedNanos / 1'000'000) + "ms\n";
    const RoundTripSummary s = summarize(tally);
    if (s.samples == 0) return text;
    text += "rtt min/avg/p50/p90/p99/max/mdev = ";
    bool first = true;
    for (const double value : {s.min, s.avg, s.p50, s.p90, s.p99, s.max, s.mdev}) {
        if (!first) text += '/';
        text += millisText(value);
        first = false;
    }
    text += " ms, jitter " + millisText(s.jitter) + " ms\n";
    const std::vector<std::int64_t> rtts = roundTrips(tally);
    return text + histogramText(rtts);
}

std::string jsonSummary(const PingTally& tally, const std::optional<MtuFinding>& mtu) {
    const RoundTripSummary s = summarize(tally);
    const auto number = [&](double nanos) { return s.samples ? fixed(nanos / 1e6, 6) : std::string("null"); };
    std::string text = "{";
    text += "\"transmitted\":" + std::to_string(tally.transmitted());
    text += ",\"received\":" + std::to_string(tally.received);
    text += ",\"lost\":" + std::to_string(tally.lost());
    text += ",\"duplicates\":" + std::to_string(tally.duplicates);
    text += ",\"reordered\":" + std::to_string(tally.reordered);
    text += ",\"corrupted\":" + std::to_string(tally.corrupted);
    text += ",\"late\":" + std::to_string(tally.late);
    text += ",\"rtt_ms\":{\"min\":" + number(s.min) + ",\"avg\":" + number(s.avg) + ",\"p50\":" + number(s.p50) +
            ",\"p90\":" + number(s.p90) + ",\"p99\":" + number(s.p99) + ",\"max\":" + number(s.max) +
            ",\"mdev\":" + number(s.mdev) + "}";
    text += ",\"jitter_ms\":" + (s.samples > 1 ? fixed(s.jitter / 1e6, 6) : std::string("null"));
    if (mtu) {
        text += ",\"max_payload\":" + (mtu->maxPayload ? std::to_string(mtu->maxPayload) : std::string("null"));
        text += ",\"limited_by\":\"" + std::string(namesOf(mtu->limitedBy).json) + "\"";
    }
    return text + "}\n";
}

std::string mtuTrialText(const MtuTrial& trial, std::chrono::nanoseconds wait) {
    std::string text = std::to_string(trial.size) + " bytes: ";
    switch (trial.outcome) {
        case MtuTrial::Outcome::fits: text += "fits, time=" + millisText(static_cast<double>(trial.roundTrip)) + " ms"; break;
        case MtuTrial::Outcome::tooLongHere: text += "too long for the local interface"; break;
        case MtuTrial::Outcome::failed: text += errnoText(trial.error); break;
        case MtuTrial::Outcome::silent: text += "no reply within " + durationText(wait); break;
    }
    return text + "\n";
}

std::string mtuFindingText(const MtuFinding& found, int family, std::optional<int> interfaceMtu) {
    if (found.maxPayload == 0) return "no reply to even the smallest probe\n";
    const std::int64_t packet = found.maxPayload + headerBytesOf(family);
    std::string text = "largest payload: " + std::to_string(found.maxPayload) + " bytes (" + std::to_string(packet) +
                       "-byte " + (family == AF_INET ? "IPv4" : "IPv6") + " packets), " +
                       std::string(namesOf(found.limitedBy).phrase);
    if (found.limitedBy == MtuLimit::interface && interfaceMtu) text += " (MTU " + std::to_string(*interfaceMtu) + ")";
    if (found.limitedBy == MtuLimit::path && interfaceMtu)
        text += " (the local interface takes " + std::to_string(*interfaceMtu) + ")";
    return text + "\n";
}

}  // namespace ramblet
