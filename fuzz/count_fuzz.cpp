// SPDX-License-Identifier: MIT
// The client's counting, driven by a script: the input bytes choose sends, sends the system
// refuses, replies (intact, flipped, cut, extended, from another run, raw bytes), duplicates,
// queued errors, bursts, clock advances, wall-clock steps, replies read long after the kernel
// received them, copies relabelled as another probe, readings of the socket's own drop counter
// (growing, wrapping past 2^32, or older than the last), and a stop. After every step each reply has
// been counted exactly once, every refusal and every error not raised here once, every number is a
// probe sent or a refusal that used it up, every probe sent is received, lost, waiting or
// unanswered when stopped, the datagrams this host dropped are exactly what the socket's counter
// grew by, the probes waiting are those the ring holds as waiting, an answer
// carries the send time written for its probe, and every answer's round trip lies within the wait;
// at the end the percentiles are in order, the histogram holds every round trip and the JSON says
// what the tally says.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange.hpp"
#include "fuzzinput.hpp"
#include "summary.hpp"
#include "summaryjson.hpp"
#include "pingtally.hpp"
#include "probe.hpp"

namespace {

using namespace ramblet;
using fuzz::require;

struct Script {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool done() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
};

struct Sent {
    std::uint64_t sequence;
    std::size_t size;
    std::int64_t sentReal;
};

constexpr std::uint32_t stream = 0x5eed;

struct Run {
    PingTally tally;
    std::int64_t wait = 0;
    std::int64_t mono = 1'000'000'000;
    std::int64_t wallOffset = 1'700'000'000'000'000'000;
    std::deque<Sent> recent;  // the last probes sent, to build replies from
    std::vector<unsigned char> lastReply;
    std::uint64_t repliesFed = 0;
    std::uint64_t errorsCounted = 0;  // refusals, and queued errors not raised here
    std::uint64_t numbersUsedUp = 0;  // by refusals
    std::map<std::uint64_t, std::int64_t> sentRealOf;  // every probe sent
    std::uint32_t socketDrops = 0;     // the socket's counter as the kernel keeps it (it wraps)
    std::uint64_t droppedTruly = 0;    // what it grew by over the run
    bool stopped = false;
};

void send(Run& run, std::size_t size) {
    const std::int64_t real = run.mono + run.wallOffset;
    const std::uint64_t sequence = recordSent(run.tally, size, real, run.mono);
    run.recent.push_back({sequence, size, real});
    run.sentRealOf[sequence] = real;
    if (run.recent.size() > 64) run.recent.pop_front();
}

// The send-time field of a reply with a whole header.
std::int64_t sendTimeField(std::span<const unsigned char> reply) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < probeLayout::sendTime.size; ++i)
        value |= std::uint64_t{reply[probeLayout::sendTime.offset + i]} << (8 * i);
    return static_cast<std::int64_t>(value);
}

// A reply the kernel stamped `readLate` nanoseconds before the client reads it.
void feed(Run& run, std::span<const unsigned char> reply, bool stamped, std::int64_t readLate = 0) {
    run.lastReply.assign(reply.begin(), reply.end());
    ++run.repliesFed;
    const std::optional<std::int64_t> stamp =
        stamped ? std::optional<std::int64_t>(run.mono - readLate + run.wallOffset) : std::nullopt;
    const std::uint64_t receivedBefore = run.tally.received;
    const auto counted = countProbeReply(run.tally, stream, reply, stamp, run.mono, run.wait);
    if (counted && counted->verdict.kind == ReplyKind::answer) {
        require(counted->verdict.timed);
        require(counted->verdict.roundTrip >= 0 && counted->verdict.roundTrip <= run.wait);
        require(run.tally.received == receivedBefore + 1);
        // Credited only to the probe whose send time it carries, or, cut, whose name it carries.
        const auto sent = run.sentRealOf.find(counted->match.sequence);
        require(sent != run.sentRealOf.end());
        if (reply.size() >= probeHeaderSize) require(sendTimeField(reply) == sent->second);
    } else {
        require(run.tally.received == receivedBefore);
    }
    if (counted && counted->verdict.kind == ReplyKind::corruptedNoProbe) require(!counted->verdict.timed);
}

std::vector<unsigned char> probeOf(const Sent& sent, std::uint32_t ofStream = stream) {
    std::vector<unsigned char> payload(sent.size);
    stampProbe(payload, {ofStream, sent.sequence, sent.sentReal});
    return payload;
}

void check(const Run& run) {
    const PingTally& t = run.tally;
    require(t.received + t.duplicates + t.late + t.strays + t.corruptedNoProbe == run.repliesFed);
    require(t.received + t.waiting + t.unansweredWhenStopped <= t.transmitted);
    require(t.received + t.lost() + t.waiting + t.unansweredWhenStopped == t.transmitted);
    require(t.corrupted <= t.received);
    require(t.reordered <= t.received);
    require(t.window.size() <= PingTally::maxTrackedProbes);
    // The recount walks the whole ring: every step while it is small, now and then once it is large.
    if (t.window.size() <= 4096 || run.repliesFed % 64 == 0) {
        std::uint64_t waiting = 0;
        for (const SentProbe& probe : t.window) waiting += probe.tracked && probe.waiting;
        require(t.waiting == waiting);
    }
    require(!run.stopped || t.waiting == 0);
    require(t.roundTrips.samples == t.received);
    require(t.errors == run.errorsCounted);
    require(t.errorsByKind.total() == t.errors);  // every error has its kind
    require(t.nextSequence == t.transmitted + run.numbersUsedUp);
    require(t.droppedByHost == run.droppedTruly);
}

// Stops the run: the probes still within their wait are unanswered when stopped, the rest lost.
void stop(Run& run) {
    std::uint64_t withinWait = 0;
    for (const SentProbe& probe : run.tally.window)
        withinWait += probe.tracked && probe.waiting && run.mono - probe.sentMono <= run.wait;
    const std::uint64_t receivedBefore = run.tally.received;
    closeRun(run.tally, run.mono, run.wait);
    require(run.tally.unansweredWhenStopped == withinWait);
    require(run.tally.received == receivedBefore);
    run.stopped = true;
}

void refuse(Run& run, int error) {
    const std::uint64_t before = run.tally.nextSequence;
    const std::uint64_t transmittedBefore = run.tally.transmitted;
    require(countRefusedSend(run.tally, error) == before);
    require(run.tally.transmitted == transmittedBefore);
    require(run.tally.nextSequence == before + (refusalUsesUpSequence(error) ? 1 : 0));
    run.numbersUsedUp += run.tally.nextSequence - before;
    ++run.errorsCounted;
}

// The socket's drop counter read: grown by `grown` since the last reading, or, with `stale`, a
// reading older than the last one, which tells nothing new.
void readSocketDrops(Run& run, std::uint32_t grown, bool stale) {
    const std::uint64_t before = run.tally.droppedByHost;
    if (stale) {
        noteHostDrops(run.tally, run.socketDrops - 1 - grown % 1024);
        require(run.tally.droppedByHost == before);
        return;
    }
    run.socketDrops += grown;
    run.droppedTruly += grown;
    noteHostDrops(run.tally, run.socketDrops);
    require(run.tally.droppedByHost == before + grown);
}

void queueError(Run& run, bool raisedHere, std::optional<std::uint64_t> quoted) {
    const ErrorCharge charge = countQueuedError(run.tally, raisedHere, quoted, ErrorKind::unreachable);
    require(charge.counted == !raisedHere);
    require(!charge.sequence || (charge.sequence == quoted && *charge.sequence < run.tally.nextSequence));
    if (charge.counted) ++run.errorsCounted;
}

// The number after "key": in the JSON, as text.
std::string jsonValue(const std::string& json, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\":";
    const std::size_t at = json.find(quoted);
    require(at != std::string::npos);
    const std::size_t start = at + quoted.size();
    return json.substr(start, json.find_first_of(",}", start) - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script{data, size};
    Run run;
    run.wait = (std::int64_t{script.word()} + 1) * 10'000;  // 10 µs to 655 ms
    while (!script.done() && !run.stopped) {
        const std::uint8_t op = script.byte() % 17;
        const Sent* chosen = run.recent.empty() ? nullptr : &run.recent[script.byte() % run.recent.size()];
        switch (op) {
            case 0: send(run, probeHeaderSize + script.word() % 3000); break;
            case 1:
                if (chosen) feed(run, probeOf(*chosen), script.byte() & 1);
                break;
            case 2:
                if (chosen) {
                    auto reply = probeOf(*chosen);
                    reply[script.word() % reply.size()] ^= static_cast<unsigned char>(script.byte() | 1);
                    feed(run, reply, true);
                }
                break;
            case 3:
                if (chosen) {
                    auto reply = probeOf(*chosen);
                    reply.resize(script.word() % reply.size());
                    feed(run, reply, true);
                }
                break;
            case 4:
                if (chosen) {
                    auto reply = probeOf(*chosen);
                    reply.resize(reply.size() + 1 + script.byte(), script.byte());
                    feed(run, reply, true);
                }
                break;
            case 5:
                if (chosen) feed(run, probeOf(*chosen, stream ^ (0x100u << (script.byte() % 24))), true);
                break;
            case 6: {
                const std::size_t length = std::min<std::size_t>(script.byte(), script.size - script.at);
                feed(run, {script.data + script.at, length}, script.byte() & 1);
                script.at += length;
                break;
            }
            case 7:
                if (run.repliesFed) feed(run, std::vector<unsigned char>(run.lastReply), true);
                break;
            case 8:
                run.mono += std::int64_t{script.word()} * std::int64_t{script.byte()} * 37;
                expireWaits(run.tally, run.mono, run.wait);
                break;
            case 9: {
                // The wall clock steps, either way, by up to about a day.
                const auto step = static_cast<std::int16_t>(script.word());
                run.wallOffset += std::int64_t{step} * 1'000'000'000 + script.byte();
                break;
            }
            case 10:
                // A burst of promptly answered probes, to carry the round trips past the exact cap.
                for (int i = 0; i < 4096; ++i) {
                    send(run, probeHeaderSize);
                    run.mono += 1 + script.byte() % 7 * 1000;
                    feed(run, probeOf(run.recent.back()), true);
                }
                break;
            case 11: {
                constexpr int refusals[] = {EAGAIN, ENOBUFS, EMSGSIZE, ECONNREFUSED, EPERM, EHOSTUNREACH};
                refuse(run, refusals[script.byte() % std::size(refusals)]);
                break;
            }
            case 12: {
                // About a probe sent, any number (sent, used up or not yet), or too short a quote.
                const std::uint8_t how = script.byte();
                std::optional<std::uint64_t> quoted;
                if (how & 2) quoted = chosen ? chosen->sequence : 0;
                if (how & 4) quoted = script.word();
                queueError(run, how & 1, quoted);
                break;
            }
            case 13:
                // Read long after the kernel received it, as when the client's output stalled.
                if (chosen) feed(run, probeOf(*chosen), true, std::int64_t{script.word()} * script.byte() * 37);
                break;
            case 14:
                // A copy of one probe whose sequence field names another.
                if (chosen) {
                    auto reply = probeOf(*chosen);
                    const std::uint64_t other = run.recent[script.byte() % run.recent.size()].sequence;
                    for (std::size_t i = 0; i < probeLayout::sequence.size; ++i)
                        reply[probeLayout::sequence.offset + i] = static_cast<unsigned char>(other >> (8 * i));
                    feed(run, reply, true);
                }
                break;
            case 15: stop(run); break;
            case 16: {
                // A few drops, or a flood's worth that carries the counter across its wrap.
                const std::uint8_t how = script.byte();
                const std::uint32_t grown = (how & 2 ? 0x7fff'0000u : 0u) + script.word();
                readSocketDrops(run, grown, how & 1);
                break;
            }
        }
        check(run);
    }

    const RoundTripSummary s = roundTripSummary(run.tally.roundTrips);
    if (s.samples) {
        require(s.min <= s.p50 && s.p50 <= s.p90 && s.p90 <= s.p99 && s.p99 <= s.max);
        require(s.min >= 0 && s.max <= static_cast<double>(run.wait));
    }
    std::uint64_t inRows = 0;
    for (const HistogramRow& row : histogramRows(run.tally.roundTrips)) inRows += row.count;
    require(s.samples < 2 ? inRows == 0 : inRows == s.samples);

    const std::string json = jsonSummary(summarizeRun({}, singleTargetResult({}, run.tally, 0), {}));
    const PingTally& t = run.tally;
    const std::pair<std::string_view, std::uint64_t> counts[] = {
        {"transmitted", t.transmitted}, {"received", t.received},   {"lost", t.lost()},
        {"duplicates", t.duplicates},   {"reordered", t.reordered}, {"corrupted", t.corrupted},
        {"late", t.late},               {"strays", t.strays},       {"errors", t.errors},
        {"corrupted_no_probe", t.corruptedNoProbe}, {"unanswered_when_stopped", t.unansweredWhenStopped},
        {"dropped_by_host", t.droppedByHost},
    };
    for (const auto& [key, value] : counts) require(jsonValue(json, key) == std::to_string(value));
    require((jsonValue(json, "min") == "null") == (s.samples == 0));
    if (s.samples) {
        // Milliseconds to the nanosecond, written so that they read back exactly.
        require(std::stod(jsonValue(json, "p50")) == std::round(s.p50) / 1e6);
    }
    return 0;
}
