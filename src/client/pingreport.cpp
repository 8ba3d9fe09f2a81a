// SPDX-License-Identifier: MIT
#include "pingreport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "duration.hpp"
#include "errnotext.hpp"
#include "familysizes.hpp"
#include "quote.hpp"

namespace ramblet {

namespace {

// Rounds with printf's "%.*f", so callers choose the decimals and get no exponent form.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Only a count of exactly 1 takes the singular, so zero reads "0 probes".
std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Shared by reply lines and search trials: "truncated: 100 of 1372 bytes".
std::string cutMark(std::size_t got, std::size_t sent) {
    return "truncated: " + std::to_string(got) + " of " + std::to_string(sent) + " bytes";
}

// A rate to `significant` digits, trailing zeros dropped, and a whole number as such: "5000",
// "33.3", "0.000278" to three.
std::string rateText(double perSecond, int significant) {
    // A whole rate, zero included, returns here with no decimals; this also keeps log10 away from
    // zero.
    if (perSecond == std::floor(perSecond)) return fixed(perSecond, 0);
    // Decimals are the significant digits less those before the point. For 33.333 to three,
    // floor(log10) is 1, so 3-1-1 = 1 decimal gives "33.3". For 0.000278, floor(log10) is -4,
    // giving 6 decimals. For 123456.7 the count goes negative and is clamped to 0.
    std::string text = fixed(perSecond, std::max(0, significant - 1 - static_cast<int>(std::floor(std::log10(perSecond)))));
    // Trimming only after a point keeps "5000" whole. Rounding can also make "2.9996" to three
    // digits into "3.00", which trims to "3".
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

// Probes per second asked (nothing at no interval) and sent (nothing before any time passed).
struct RateFigures {
    // Each stays empty when its figure cannot be had, and callers print nothing or null for it.
    std::optional<double> asked, sent;
    double sendingSeconds = 0;
};

// Without pace figures everything stays empty and sendingSeconds stays 0.
RateFigures rateFigures(const PingTally& tally) {
    RateFigures rate;
    if (!tally.pace) return rate;
    // A 200,000,000 ns interval asks for 1e9 / 2e8 = 5 probes per second.
    if (tally.pace->interval > 0) rate.asked = 1e9 / static_cast<double>(tally.pace->interval);
    rate.sendingSeconds = static_cast<double>(tally.pace->sendingNanos) / 1e9;
    // 10 probes over 2.5 s of sending gives 4 per second.
    if (tally.pace->sendingNanos > 0) rate.sent = static_cast<double>(tally.transmitted) / rate.sendingSeconds;
    return rate;
}

// Beyond this share of the rate asked, the rate sent is remarked on in text.
constexpr double rateMargin = 0.01;

std::string rateLine(const PingTally& tally) {
    const RateFigures rate = rateFigures(tally);
    // The remark needs both rates and a gap above 1% of the rate asked. Asked 5/s and sent 4/s
    // differ by 1 > 0.05, so the line is printed. Sent 4.97/s differs by 0.03, so the result is
    // empty.
    if (!rate.asked || !rate.sent || std::abs(*rate.sent - *rate.asked) <= *rate.asked * rateMargin) return {};
    return "rate: asked " + rateText(*rate.asked, 3) + "/s, sent " + rateText(*rate.sent, 3) + "/s over " +
           fixed(rate.sendingSeconds, 3) + " s\n";
}

}  // namespace

// With no samples only the count is set and the other figures keep their defaults. Callers test
// samples before using them. All figures stay in nanoseconds.
RoundTripSummary summarize(const PingTally& tally) {
    const RoundTripStats& stats = tally.roundTrips;
    RoundTripSummary s;
    s.samples = stats.samples;
    if (stats.samples == 0) return s;
    s.min = static_cast<double>(stats.min);
    s.max = static_cast<double>(stats.max);
    s.avg = stats.mean;
    s.mdev = roundTripDeviation(stats);
    s.jitter = roundTripJitter(stats);
    s.p50 = roundTripPercentile(stats, 50);
    s.p90 = roundTripPercentile(stats, 90);
    s.p99 = roundTripPercentile(stats, 99);
    return s;
}

// Takes nanoseconds: 42,000 ns gives "0.042".
std::string millisText(double nanos) { return fixed(nanos / 1e6, 3); }

std::string percentText(std::uint64_t part, std::uint64_t whole) {
    // No probes counted reads as no loss, with no division by zero.
    if (whole == 0) return "0%";
    // 128 bits hold a count near 2^64 times 100 without wrapping.
    __extension__ using Wide = unsigned __int128;  // part * 100 of any 64-bit count
    const Wide hundredfold = static_cast<Wide>(part) * 100;
    // Exact shares print whole: 3 of 12 gives 300 / 12 = 25, so "25%".
    if (hundredfold % whole == 0) return std::to_string(static_cast<std::uint64_t>(hundredfold / whole)) + "%";
    const double percent = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    // Four significant digits, and more while rounding would show 0 or 100.
    int decimals = std::max(0, 3 - static_cast<int>(std::floor(std::log10(percent))));
    std::string text = fixed(percent, decimals);
    while (decimals < 20 && (std::stod(text) == 0 || std::stod(text) == 100)) text = fixed(percent, ++decimals);
    // This drops zeros that the extra decimals added, such as "12.50" to "12.5".
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text + "%";
}

std::string printableHost(std::string_view host) {
    // A space, a quote, a backslash, a control byte or DEL sends the whole host through quote.
    const bool printable =
        std::all_of(host.begin(), host.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    return printable ? std::string(host) : quote(host);
}

std::string replyLine(std::size_t bytes, std::string_view from, const CountedReply& reply) {
    const ReplyMatch& match = reply.match;
    const ReplyVerdict& verdict = reply.verdict;
    std::string line = std::to_string(bytes) + " bytes from " + std::string(from) + ": ";
    // The mark it arrived with, when that is not the one its probe left with.
    std::string markNote;
    // A mark is noted only when the reply's arrival mark differs from its probe's, e.g. " (tos
    // 0x10)". It always goes last on the line.
    if (reply.mark && reply.mark->arrived != reply.mark->sent) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", reply.mark->arrived);
        markNote = std::string(" (tos ") + hex + ")";
    }
    // A corrupted reply matched to no probe has no sequence to show, so it returns before "seq=".
    if (verdict.kind == ReplyKind::corruptedNoProbe) return line + "corrupted reply to no probe" + markNote;
    line += "seq=" + std::to_string(match.sequence);
    if (verdict.timed) line += " time=" + millisText(static_cast<double>(verdict.roundTrip)) + " ms";
    if (verdict.kind == ReplyKind::duplicate) line += " (DUP!)";
    if (verdict.reordered) line += " (reordered)";
    // Truncation and corruption marks are given only for a reply that answers the probe, never for
    // a duplicate. The marks keep this order: time, DUP, reordered, truncated, corrupted, late,
    // tos.
    if (verdict.kind != ReplyKind::duplicate && match.identity == ReplyIdentity::answers) {
        if (match.truncatedFrom) line += " (" + cutMark(bytes, *match.truncatedFrom) + ")";
        if (match.differing) line += " (corrupted: " + plural(match.differing, "byte differs", "bytes differ") + ")";
    }
    if (verdict.kind == ReplyKind::late) line += " (late)";
    return line + markNote;
}

std::vector<HistogramRow> histogramRows(const RoundTripStats& stats) {
    if (stats.samples < 2) return {};
    // Bounds are clamped to at least 1 ns, so a zero round trip still gives a finite ratio for
    // pow.
    const double lowest = static_cast<double>(std::max<std::int64_t>(stats.min, 1));
    const double highest = static_cast<double>(std::max<std::int64_t>(stats.max, 1));
    constexpr std::uint64_t maxRows = 10;
    // There is one row per sample up to ten, or a single row when every round trip is equal.
    const std::size_t rows = highest > lowest ? static_cast<std::size_t>(std::min(maxRows, stats.samples)) : 1;
    const double ratio = highest / lowest;
    const auto bound = [&](std::size_t row) {
        // Each bound is the one before times ratio^(1/rows). With 1 ms to 100 ms over 10 rows,
        // each is about 1.585 times the last, and the top row ends at 100 ms.
        return lowest * std::pow(ratio, static_cast<double>(row) / static_cast<double>(rows));
    };
    std::vector<HistogramRow> table(rows);
    for (std::size_t row = 0; row < rows; ++row) table[row] = {bound(row), bound(row + 1), 0};
    forEachRoundTrip(stats, [&](std::int64_t value, std::uint64_t count) {
        std::size_t row = 0;
        while (row + 1 < rows && static_cast<double>(value) >= table[row + 1].low) ++row;
        // Equal values arrive with their count and are added at once.
        table[row].count += count;
    });
    return table;
}

std::string histogramText(const RoundTripStats& stats) {
    const std::vector<HistogramRow> rows = histogramRows(stats);
    if (rows.empty()) return {};
    constexpr std::size_t barWidth = 40;
    std::uint64_t most = 0;
    for (const HistogramRow& row : rows) most = std::max(most, row.count);
    std::string text = "round trips (ms):\n";
    for (const HistogramRow& row : rows) {
        const auto bar = static_cast<std::size_t>(
            std::llround(static_cast<double>(row.count) * barWidth / static_cast<double>(most)));
        char line[160];
        // Low is right-aligned and high left-aligned in ten columns, and the bar is padded to 40
        // so the pipes line up.
        std::snprintf(line, sizeof line, "%10s - %-10s |%-*s| %llu\n", millisText(row.low).c_str(),
                      millisText(row.high).c_str(), static_cast<int>(barWidth), std::string(bar, '#').c_str(),
                      static_cast<unsigned long long>(row.count));
        text += line;
    }
    return text;
}

std::string summaryText(std::string_view target, const PingTally& tally, std::int64_t elapsedNanos) {
    std::string text = "\n--- " + std::string(target) + " ramblet-ping statistics ---\n";
    text += plural(tally.transmitted, "probe", "probes") + " transmitted, " + std::to_string(tally.received) +
            " received, " + percentText(tally.lost(), tally.transmitted - tally.unansweredWhenStopped) + " loss, " +
            plural(tally.duplicates, "duplicate", "duplicates") + ", " + std::to_string(tally.reordered) + " reordered, " +
            std::to_string(tally.corrupted) + " corrupted, " + std::to_string(tally.late) + " late";
    // These counts appear only when nonzero, while the ones before them always print.
    if (tally.corruptedNoProbe) text += ", " + std::to_string(tally.corruptedNoProbe) + " corrupted to no probe";
    if (tally.strays) text += ", " + plural(tally.strays, "stray", "strays");
    if (tally.errors) text += ", " + plural(tally.errors, "error", "errors");
    if (tally.unansweredWhenStopped)
        text += ", " + std::to_string(tally.unansweredWhenStopped) + " unanswered when stopped";
    if (tally.droppedByHost) text += ", " + std::to_string(tally.droppedByHost) + " dropped by this host";
    // Integer division drops the remainder: 2,999,999 ns prints "2ms".
    text += ", time " + std::to_string(elapsedNanos / 1'000'000) + "ms\n";
    const RoundTripSummary s = summarize(tally);
    // Without round trips the rtt line and histogram are left out, but the rate remark may still
    // follow.
    if (s.samples == 0) return text + rateLine(tally);
    text += "rtt min/avg/p50/p90/p99/max/mdev = ";
    bool first = true;
    for (const double value : {s.min, s.avg, s.p50, s.p90, s.p99, s.max, s.mdev}) {
        if (!first) text += '/';
        text += millisText(value);
        first = false;
    }
    text += " ms";
    // Jitter needs a difference, and so two round trips.
    if (s.samples > 1) text += ", jitter " + millisText(s.jitter) + " ms";  // a difference needs two round trips
    text += "\n";
    return text + rateLine(tally) + histogramText(tally.roundTrips);
}

std::string jsonSummary(const PingTally& tally, const std::optional<MtuFinding>& mtu) {
    const RoundTripSummary s = summarize(tally);
    // Round-trip figures are milliseconds with six decimals, or JSON null when nothing was timed.
    const auto number = [&](double nanos) { return s.samples ? fixed(nanos / 1e6, 6) : std::string("null"); };
    std::string text = "{";
    text += "\"transmitted\":" + std::to_string(tally.transmitted);
    text += ",\"received\":" + std::to_string(tally.received);
    text += ",\"lost\":" + std::to_string(tally.lost());
    text += ",\"duplicates\":" + std::to_string(tally.duplicates);
    text += ",\"reordered\":" + std::to_string(tally.reordered);
    text += ",\"corrupted\":" + std::to_string(tally.corrupted);
    text += ",\"late\":" + std::to_string(tally.late);
    text += ",\"strays\":" + std::to_string(tally.strays);
    text += ",\"errors\":" + std::to_string(tally.errors);
    text += ",\"corrupted_no_probe\":" + std::to_string(tally.corruptedNoProbe);
    text += ",\"unanswered_when_stopped\":" + std::to_string(tally.unansweredWhenStopped);
    text += ",\"dropped_by_host\":" + std::to_string(tally.droppedByHost);
    text += ",\"rtt_ms\":{\"min\":" + number(s.min) + ",\"avg\":" + number(s.avg) + ",\"p50\":" + number(s.p50) +
            ",\"p90\":" + number(s.p90) + ",\"p99\":" + number(s.p99) + ",\"max\":" + number(s.max) +
            ",\"mdev\":" + number(s.mdev) + "}";
    text += ",\"jitter_ms\":" + (s.samples > 1 ? fixed(s.jitter / 1e6, 6) : std::string("null"));
    const RateFigures rate = rateFigures(tally);
    // Rates keep nine significant digits here, against three in text.
    const auto orNull = [](const std::optional<double>& value) { return value ? rateText(*value, 9) : std::string("null"); };
    text += ",\"rate\":{\"asked_per_s\":" + orNull(rate.asked) + ",\"sent_per_s\":" + orNull(rate.sent) +
            ",\"sending_s\":" + (tally.pace ? fixed(rate.sendingSeconds, 6) : std::string("null")) + "}";
    if (mtu) {
        // A maximum payload of 0, where nothing was answered, is written as null.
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
        case MtuTrial::Outcome::tooLongOnPath: text += "too long for the path"; break;
        case MtuTrial::Outcome::changed:
            text += "came back changed";
            // A reply that came back changed gets a truncation mark only when it is shorter than
            // the size sent.
            if (trial.replyBytes < static_cast<std::size_t>(trial.size))
                text += " (" + cutMark(trial.replyBytes, static_cast<std::size_t>(trial.size)) + ")";
            if (trial.differing) text += " (corrupted: " + plural(trial.differing, "byte differs", "bytes differ") + ")";
            break;
        case MtuTrial::Outcome::failed: text += errnoText(trial.error); break;
        // A silent trial names the wait it gave up after.
        case MtuTrial::Outcome::silent: text += "no reply within " + durationText(wait); break;
    }
    return text + "\n";
}

std::string mtuFindingText(const MtuFinding& found, int family, const KnownMtus& mtus) {
    // When nothing was answered, unfinished is told apart from any other limit.
    if (found.maxPayload == 0)
        return found.limitedBy == MtuLimit::unfinished ? "search unfinished: no answer to even the smallest probe\n"
                                                       : "no reply to even the smallest probe\n";
    // The packet size adds the family's header bytes to the payload found.
    const std::int64_t packet = found.maxPayload + headerBytesOf(family);
    std::string text = "largest payload: " + std::to_string(found.maxPayload) + " bytes (" + std::to_string(packet) +
                       "-byte " + (family == AF_INET ? "IPv4" : "IPv6") + " packets), " +
                       std::string(namesOf(found.limitedBy).phrase);
    // For an interface limit the interface MTU is preferred, and the path MTU is the fallback.
    const std::optional<int> local = mtus.interface ? mtus.interface : mtus.path;
    if (found.limitedBy == MtuLimit::interface && local) text += " (MTU " + std::to_string(*local) + ")";
    if (found.limitedBy == MtuLimit::path) {
        // The kernel caps what it reports at the largest packet of the family: that is no
        // path MTU learned.
        const std::int64_t largestPacket = maxPayloadOf(family) + headerBytesOf(family);
        const bool learned =
            mtus.path && *mtus.path < std::min<std::int64_t>(mtus.interface.value_or(INT32_MAX), largestPacket);
        if (learned && mtus.interface)
            text += " (path MTU " + std::to_string(*mtus.path) + ", the local interface takes " +
                    std::to_string(*mtus.interface) + ")";
        else if (learned)
            text += " (path MTU " + std::to_string(*mtus.path) + ")";
        else if (mtus.interface)
            text += " (the local interface takes " + std::to_string(*mtus.interface) + ")";
    }
    return text + "\n";
}

}  // namespace ramblet
