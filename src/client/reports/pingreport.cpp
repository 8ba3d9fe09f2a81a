// SPDX-License-Identifier: MIT
#include "pingreport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "duration.hpp"
#include "errnotext.hpp"
#include "familysizes.hpp"
#include "quote.hpp"

namespace ramblet {

namespace {

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string cutMark(std::size_t got, std::size_t sent) {
    return "truncated: " + std::to_string(got) + " of " + std::to_string(sent) + " bytes";
}

// A rate to `significant` digits, trailing zeros dropped, and a whole number as such: "5000",
// "33.3", "0.000278" to three.
std::string rateText(double perSecond, int significant) {
    if (perSecond == std::floor(perSecond)) return fixed(perSecond, 0);
    std::string text = fixed(perSecond, std::max(0, significant - 1 - static_cast<int>(std::floor(std::log10(perSecond)))));
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

// Probes per second asked (nothing at no interval) and sent (nothing before any time passed).
struct RateFigures {
    std::optional<double> asked, sent;
    double sendingSeconds = 0;
};

RateFigures rateFigures(const PingTally& tally) {
    RateFigures rate;
    if (!tally.pace) return rate;
    if (tally.pace->interval > 0) rate.asked = 1e9 / static_cast<double>(tally.pace->interval);
    rate.sendingSeconds = static_cast<double>(tally.pace->sendingNanos) / 1e9;
    if (tally.pace->sendingNanos > 0) rate.sent = static_cast<double>(tally.transmitted) / rate.sendingSeconds;
    return rate;
}

// Probes whose wait ran out, answered or not: what the loss is a share of. Those still within
// their wait when the run stopped are neither lost nor answered in time yet.
std::uint64_t waitsEnded(const PingTally& tally) { return tally.transmitted - tally.unansweredWhenStopped; }

// Milliseconds joined by '/', as ping's rtt line has them.
std::string millisList(std::initializer_list<double> nanos) {
    std::string text;
    for (const double value : nanos) {
        if (!text.empty()) text += '/';
        text += millisText(value);
    }
    return text;
}

// The DSCP/ECN byte in hex, whole: "0xb8".
std::string markText(std::uint8_t mark) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", mark);
    return text;
}

// Beyond this share of the rate asked, the rate sent is remarked on in text.
constexpr double rateMargin = 0.01;

std::string rateLine(const PingTally& tally) {
    const RateFigures rate = rateFigures(tally);
    if (!rate.asked || !rate.sent || std::abs(*rate.sent - *rate.asked) <= *rate.asked * rateMargin) return {};
    return "rate: asked " + rateText(*rate.asked, 3) + "/s, sent " + rateText(*rate.sent, 3) + "/s over " +
           fixed(rate.sendingSeconds, 3) + " s\n";
}

// Fields keep the order written, so that a person reads the JSON top down.
using Json = nlohmann::ordered_json;

template <class T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Milliseconds to the nanosecond, always as floating point so that a reader sees one type.
Json millisJson(double nanos) { return std::round(nanos) / 1e6; }

Json settingsJson(const PingSettings& asked) {
    const auto millis = [](std::chrono::nanoseconds span) { return millisJson(static_cast<double>(span.count())); };
    Json settings;
    settings["count"] = asked.count ? Json(asked.count) : Json(nullptr);  // 0: until stopped
    settings["interval_ms"] = millis(asked.interval);
    settings["wait_ms"] = millis(asked.wait);
    settings["deadline_ms"] = asked.deadline.count() ? millis(asked.deadline) : Json(nullptr);
    settings["size"] = asked.size;
    settings["family"] = asked.ipv4Only ? Json("ipv4") : asked.ipv6Only ? Json("ipv6") : Json(nullptr);
    settings["ttl"] = orNull(asked.ttl);
    settings["tos"] = orNull(asked.tos);
    settings["source"] = asked.source.empty() ? Json(nullptr) : Json(asked.source);
    settings["source_port"] = orNull(asked.sourcePort);
    settings["preload"] = asked.preload ? Json(asked.preload) : Json(nullptr);
    settings["flood"] = asked.flood;
    return settings;
}

Json roundTripJson(const RoundTripSummary& s) {
    const auto figure = [&](double nanos) { return s.samples ? millisJson(nanos) : Json(nullptr); };
    Json rtt;
    rtt["min"] = figure(s.min);
    rtt["avg"] = figure(s.avg);
    rtt["p50"] = figure(s.p50);
    rtt["p90"] = figure(s.p90);
    rtt["p99"] = figure(s.p99);
    rtt["p99_9"] = figure(s.p99_9);
    rtt["max"] = figure(s.max);
    rtt["mdev"] = figure(s.mdev);
    return rtt;
}

Json rateJson(const PingTally& tally) {
    const RateFigures rate = rateFigures(tally);
    // Rates to nine significant digits, a whole rate as a whole number.
    const auto perSecond = [](const std::optional<double>& value) {
        if (!value) return Json(nullptr);
        const double shown = std::stod(rateText(*value, 9));
        return shown == std::floor(shown) && shown < 0x1p53 ? Json(static_cast<std::uint64_t>(shown)) : Json(shown);
    };
    Json json;
    json["asked_per_s"] = perSecond(rate.asked);
    json["sent_per_s"] = perSecond(rate.sent);
    json["sending_s"] = tally.pace ? Json(std::round(rate.sendingSeconds * 1e6) / 1e6) : Json(nullptr);
    return json;
}

}  // namespace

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
    s.p99_9 = roundTripPercentile(stats, 99.9);
    return s;
}

std::string millisText(double nanos) { return fixed(nanos / 1e6, 3); }

std::string percentText(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return "0%";
    __extension__ using Wide = unsigned __int128;  // part * 100 of any 64-bit count
    const Wide hundredfold = static_cast<Wide>(part) * 100;
    if (hundredfold % whole == 0) return std::to_string(static_cast<std::uint64_t>(hundredfold / whole)) + "%";
    const double percent = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    // Four significant digits, and more while rounding would show 0 or 100.
    int decimals = std::max(0, 3 - static_cast<int>(std::floor(std::log10(percent))));
    std::string text = fixed(percent, decimals);
    while (decimals < 20 && (std::stod(text) == 0 || std::stod(text) == 100)) text = fixed(percent, ++decimals);
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text + "%";
}

std::string replyLine(std::size_t bytes, std::string_view from, const CountedReply& reply) {
    const ReplyMatch& match = reply.match;
    const ReplyVerdict& verdict = reply.verdict;
    std::string line = std::to_string(bytes) + " bytes from " + std::string(from) + ": ";
    // The mark it arrived with, when that is not the one its probe left with.
    std::string markNote;
    if (reply.mark && reply.mark->arrived != reply.mark->sent) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", reply.mark->arrived);
        markNote = std::string(" (tos ") + hex + ")";
    }
    if (verdict.kind == ReplyKind::corruptedNoProbe) return line + "corrupted reply to no probe" + markNote;
    line += "seq=" + std::to_string(match.sequence);
    if (verdict.timed) line += " time=" + millisText(static_cast<double>(verdict.roundTrip)) + " ms";
    if (verdict.kind == ReplyKind::duplicate) line += " (DUP!)";
    if (verdict.reordered) line += " (reordered)";
    if (verdict.kind != ReplyKind::duplicate && match.identity == ReplyIdentity::answers) {
        if (match.truncatedFrom) line += " (" + cutMark(bytes, *match.truncatedFrom) + ")";
        if (match.differing) line += " (corrupted: " + plural(match.differing, "byte differs", "bytes differ") + ")";
    }
    if (verdict.kind == ReplyKind::late) line += " (late)";
    return line + markNote;
}

std::vector<HistogramRow> histogramRows(const RoundTripStats& stats) {
    if (stats.samples < 2) return {};
    const double lowest = static_cast<double>(std::max<std::int64_t>(stats.min, 1));
    const double highest = static_cast<double>(std::max<std::int64_t>(stats.max, 1));
    constexpr std::uint64_t maxRows = 10;
    const std::size_t rows = highest > lowest ? static_cast<std::size_t>(std::min(maxRows, stats.samples)) : 1;
    const double ratio = highest / lowest;
    const auto bound = [&](std::size_t row) {
        return lowest * std::pow(ratio, static_cast<double>(row) / static_cast<double>(rows));
    };
    std::vector<HistogramRow> table(rows);
    for (std::size_t row = 0; row < rows; ++row) table[row] = {bound(row), bound(row + 1), 0};
    forEachRoundTrip(stats, [&](std::int64_t value, std::uint64_t count) {
        std::size_t row = 0;
        while (row + 1 < rows && static_cast<double>(value) >= table[row + 1].low) ++row;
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
        std::snprintf(line, sizeof line, "%10s - %-10s |%-*s| %llu\n", millisText(row.low).c_str(),
                      millisText(row.high).c_str(), static_cast<int>(barWidth), std::string(bar, '#').c_str(),
                      static_cast<unsigned long long>(row.count));
        text += line;
    }
    return text;
}

std::string summaryText(std::string_view target, const PingTally& tally, std::int64_t elapsedNanos,
                        bool withHistogram) {
    // ping's own lines, word for word: always "packets", duplicates and errors only when there are any.
    std::string text = "\n--- " + std::string(target) + " ramblet-ping statistics ---\n";
    text += std::to_string(tally.transmitted) + " packets transmitted, " + std::to_string(tally.received) + " received";
    if (tally.duplicates) text += ", +" + std::to_string(tally.duplicates) + " duplicates";
    if (tally.errors) text += ", +" + std::to_string(tally.errors) + " errors";
    text += ", " + percentText(tally.lost(), waitsEnded(tally)) + " packet loss, time " +
            std::to_string(elapsedNanos / 1'000'000) + "ms\n";
    const RoundTripSummary s = summarize(tally);
    if (s.samples) text += "rtt min/avg/max/mdev = " + millisList({s.min, s.avg, s.max, s.mdev}) + " ms\n";

    // Ours, a line per kind of figure, each only when one of its figures is not zero.
    if (tally.reordered || tally.corrupted || tally.corruptedNoProbe || tally.late || tally.strays)
        text += "reordered " + std::to_string(tally.reordered) + ", corrupted " + std::to_string(tally.corrupted) +
                ", corrupted to no probe " + std::to_string(tally.corruptedNoProbe) + ", late " +
                std::to_string(tally.late) + ", strays " + std::to_string(tally.strays) + "\n";
    if (tally.droppedByHost) text += "dropped by this host " + std::to_string(tally.droppedByHost) + "\n";
    if (tally.unansweredWhenStopped)
        text += "unanswered when stopped " + std::to_string(tally.unansweredWhenStopped) + "\n";
    // Not "rtt": scripts that pick ping's rtt line by that word must find one line only.
    if (s.samples) text += "percentiles p50/p90/p99/p99.9 = " + millisList({s.p50, s.p90, s.p99, s.p99_9}) + " ms\n";
    if (s.samples > 1) text += "jitter " + millisText(s.jitter) + " ms\n";  // a difference needs two round trips
    text += rateLine(tally);
    if (!tally.repliesByMark.empty()) {
        text += "reply marks:";
        const char* separator = " ";
        for (const auto& [mark, count] : tally.repliesByMark) {
            text += separator + markText(mark) + " x" + std::to_string(count);
            separator = ", ";
        }
        text += "\n";
    }
    if (withHistogram) text += histogramText(tally.roundTrips);
    return text;
}

std::string utcTimeText(std::int64_t realNanos) {
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(nanoseconds(realNanos));
    const auto seconds = floor<std::chrono::seconds>(millis);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>((millis - seconds).count()));
    return text;
}

std::string jsonSummary(const PingTally& tally, const RunFacts& facts, const std::optional<MtuFinding>& mtu) {
    Json json;
    json["version"] = facts.version;
    json["target"] = facts.target;
    json["address"] = facts.address;
    json["port"] = facts.port;
    json["start"] = utcTimeText(facts.startReal);
    json["settings"] = settingsJson(facts.settings);
    json["transmitted"] = tally.transmitted;
    json["received"] = tally.received;
    json["lost"] = tally.lost();
    const std::uint64_t ended = waitsEnded(tally);
    json["loss_percent"] =
        ended ? Json(100.0 * static_cast<double>(tally.lost()) / static_cast<double>(ended)) : Json(nullptr);
    json["duplicates"] = tally.duplicates;
    json["reordered"] = tally.reordered;
    json["corrupted"] = tally.corrupted;
    json["late"] = tally.late;
    json["strays"] = tally.strays;
    json["errors"] = tally.errors;
    json["corrupted_no_probe"] = tally.corruptedNoProbe;
    json["unanswered_when_stopped"] = tally.unansweredWhenStopped;
    json["dropped_by_host"] = tally.droppedByHost;
    const RoundTripSummary s = summarize(tally);
    json["rtt_ms"] = roundTripJson(s);
    json["jitter_ms"] = s.samples > 1 ? millisJson(s.jitter) : Json(nullptr);
    json["rate"] = rateJson(tally);
    Json marks = Json::object();
    for (const auto& [mark, count] : tally.repliesByMark) marks[markText(mark)] = count;
    json["reply_marks"] = std::move(marks);
    if (mtu) {
        json["max_payload"] = mtu->maxPayload ? Json(mtu->maxPayload) : Json(nullptr);
        json["limited_by"] = namesOf(mtu->limitedBy).json;
    }
    // Compact, one object on one line; bytes that are not UTF-8 are replaced rather than thrown on.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string mtuTrialText(const MtuTrial& trial, std::chrono::nanoseconds wait) {
    std::string text = std::to_string(trial.size) + " bytes: ";
    switch (trial.outcome) {
        case MtuTrial::Outcome::fits: text += "fits, time=" + millisText(static_cast<double>(trial.roundTrip)) + " ms"; break;
        case MtuTrial::Outcome::tooLongHere: text += "too long for the local interface"; break;
        case MtuTrial::Outcome::tooLongOnPath: text += "too long for the path"; break;
        case MtuTrial::Outcome::changed:
            text += "came back changed";
            if (trial.replyBytes < static_cast<std::size_t>(trial.size))
                text += " (" + cutMark(trial.replyBytes, static_cast<std::size_t>(trial.size)) + ")";
            if (trial.differing) text += " (corrupted: " + plural(trial.differing, "byte differs", "bytes differ") + ")";
            break;
        case MtuTrial::Outcome::failed: text += errnoText(trial.error); break;
        case MtuTrial::Outcome::silent: text += "no reply within " + durationText(wait); break;
    }
    return text + "\n";
}

std::string mtuFindingText(const MtuFinding& found, int family, const KnownMtus& mtus) {
    if (found.maxPayload == 0)
        return found.limitedBy == MtuLimit::unfinished ? "search unfinished: no answer to even the smallest probe\n"
                                                       : "no reply to even the smallest probe\n";
    const std::int64_t packet = found.maxPayload + headerBytesOf(family);
    std::string text = "largest payload: " + std::to_string(found.maxPayload) + " bytes (" + std::to_string(packet) +
                       "-byte " + (family == AF_INET ? "IPv4" : "IPv6") + " packets), " +
                       std::string(namesOf(found.limitedBy).phrase);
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
