// SPDX-License-Identifier: MIT
#include "pingreport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "duration.hpp"
#include "errnotext.hpp"
#include "familysizes.hpp"
#include "quote.hpp"

namespace ramblet {

namespace {

// Shared by reply lines and MTU trial lines, so a cut reads the same in both: got 2048 of 9000
// gives "truncated: 2048 of 9000 bytes".
std::string cutMark(std::size_t got, std::size_t sent) {
    return "truncated: " + std::to_string(got) + " of " + std::to_string(sent) + " bytes";
}

}  // namespace

// Only a count of exactly one takes the singular: a count of zero reads "0 targets".
std::string countText(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// A whole rate prints with no decimals. Any other rate gets significant-1-floor(log10) decimals:
// 33.333 to three gives floor(log10)=1, so one decimal, "33.3"; 0.000278 gives floor(log10)=-4, so
// six decimals, "0.000278".
std::string rateText(double perSecond, int significant) {
    if (perSecond == std::floor(perSecond)) return fixedText(perSecond, 0);
    std::string text = fixedText(perSecond, std::max(0, significant - 1 - static_cast<int>(std::floor(std::log10(perSecond)))));
    // Trailing zeros are dropped only after a decimal point, so a whole "5000" keeps its own.
    // "2.50" becomes "2.5" and "3.00" becomes "3".
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

std::string markText(std::uint8_t mark) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", mark);
    return text;
}

std::string fixedText(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Nanoseconds to milliseconds: 42000 ns gives "0.042".
std::string millisText(double nanos) { return fixedText(nanos / 1e6, 3); }

std::string percentText(std::uint64_t part, std::uint64_t whole) {
    // With no whole there is no share, so it reads "0%" rather than dividing by zero.
    if (whole == 0) return "0%";
    // 128 bits hold part*100 for any 64-bit part, so the exactness test cannot overflow.
    __extension__ using Wide = unsigned __int128;  // part * 100 of any 64-bit count
    const Wide hundredfold = static_cast<Wide>(part) * 100;
    // An exact share prints as a whole number: 3 of 25 gives 300 % 25 == 0, so "12%".
    if (hundredfold % whole == 0) return std::to_string(static_cast<std::uint64_t>(hundredfold / whole)) + "%";
    const double percent = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    // Four significant digits, and more while rounding would show 0 or 100.
    int decimals = std::max(0, 3 - static_cast<int>(std::floor(std::log10(percent))));
    // 1 of 8 is 12.5, and floor(log10)=1 gives two decimals, "12.50", trimmed to "12.5".
    std::string text = fixedText(percent, decimals);
    while (decimals < 20 && (std::stod(text) == 0 || std::stod(text) == 100)) text = fixedText(percent, ++decimals);
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text + "%";
}

// The notes follow a fixed order: seq, time, DUP, reordered, truncated and corrupted, late, then
// the tos mark.
std::string replyLine(std::size_t bytes, std::string_view from, const CountedReply& reply) {
    const ReplyMatch& match = reply.match;
    const ReplyVerdict& verdict = reply.verdict;
    std::string line = std::to_string(bytes) + " bytes from " + std::string(from) + ": ";
    // The mark it arrived with, when that is not the one its probe left with.
    std::string markNote;
    if (reply.mark && reply.mark->arrived != reply.mark->sent) markNote = " (tos " + markText(reply.mark->arrived) + ")";
    // A reply to no probe has no sequence or round trip, so it ends here with only its mark note.
    if (verdict.kind == ReplyKind::corruptedNoProbe) return line + "corrupted reply to no probe" + markNote;
    line += "seq=" + std::to_string(match.sequence);
    if (verdict.timed) line += " time=" + millisText(static_cast<double>(verdict.roundTrip)) + " ms";
    if (verdict.kind == ReplyKind::duplicate) line += " (DUP!)";
    if (verdict.reordered) line += " (reordered)";
    // Truncation and corruption are named only for a reply that answers its probe and is not a
    // duplicate.
    if (verdict.kind != ReplyKind::duplicate && match.identity == ReplyIdentity::answers) {
        if (match.truncatedFrom) line += " (" + cutMark(bytes, *match.truncatedFrom) + ")";
        if (match.differing) line += " (corrupted: " + countText(match.differing, "byte differs", "bytes differ") + ")";
    }
    if (verdict.kind == ReplyKind::late) line += " (late)";
    return line + markNote;
}

std::string utcTimeText(std::int64_t realNanos) {
    using namespace std::chrono;
    // floor rather than truncation keeps the millisecond part positive before 1970: -1 ns floors
    // to -1 ms, which is second -1 and millisecond 999.
    const auto millis = floor<milliseconds>(nanoseconds(realNanos));
    const auto seconds = floor<std::chrono::seconds>(millis);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The milliseconds are written just after the text strftime produced, at the length it
    // returned.
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>((millis - seconds).count()));
    return text;
}

std::string mtuTrialText(const MtuTrial& trial, std::chrono::nanoseconds wait) {
    std::string text = std::to_string(trial.size) + " bytes: ";
    switch (trial.outcome) {
        case MtuTrial::Outcome::fits: text += "fits, time=" + millisText(static_cast<double>(trial.roundTrip)) + " ms"; break;
        case MtuTrial::Outcome::tooLongHere: text += "too long for the local interface"; break;
        case MtuTrial::Outcome::tooLongOnPath: text += "too long for the path"; break;
        case MtuTrial::Outcome::changed:
            text += "came back changed";
            // Only a reply shorter than the size sent gets the truncated mark; a full-length
            // changed reply gets only the corrupted count.
            if (trial.replyBytes < static_cast<std::size_t>(trial.size))
                text += " (" + cutMark(trial.replyBytes, static_cast<std::size_t>(trial.size)) + ")";
            if (trial.differing) text += " (corrupted: " + countText(trial.differing, "byte differs", "bytes differ") + ")";
            break;
        case MtuTrial::Outcome::failed: text += errnoText(trial.error); break;
        case MtuTrial::Outcome::silent: text += "no reply within " + durationText(wait); break;
    }
    return text + "\n";
}

std::string mtuFindingText(const MtuFinding& found, int family, const KnownMtus& mtus) {
    // A largest payload of zero means no size fit, and the limit tells an unfinished search from
    // one that heard nothing.
    if (found.maxPayload == 0)
        return found.limitedBy == MtuLimit::unfinished ? "search unfinished: no answer to even the smallest probe\n"
                                                       : "no reply to even the smallest probe\n";
    // The packet size is the payload plus the family's header bytes.
    const std::int64_t packet = found.maxPayload + headerBytesOf(family);
    std::string text = "largest payload: " + std::to_string(found.maxPayload) + " bytes (" + std::to_string(packet) +
                       "-byte " + (family == AF_INET ? "IPv4" : "IPv6") + " packets), " +
                       std::string(namesOf(found.limitedBy).phrase);
    // The MTU shown for an interface limit is the interface's own, or the path's when the
    // interface's is unknown.
    const std::optional<int> local = mtus.interface ? mtus.interface : mtus.path;
    if (found.limitedBy == MtuLimit::interface && local) text += " (MTU " + std::to_string(*local) + ")";
    if (found.limitedBy == MtuLimit::path) {
        // The kernel caps what it reports at the largest packet of the family: that is no
        // path MTU learned.
        const std::int64_t largestPacket = maxPayloadOf(family) + headerBytesOf(family);
        // A path MTU counts as learned only when it lies below both the interface's MTU (INT32_MAX
        // when there is none) and the family's largest packet.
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
