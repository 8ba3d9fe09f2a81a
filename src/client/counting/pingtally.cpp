// SPDX-License-Identifier: MIT
#include "pingtally.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>

#include "saturating.hpp"

namespace ramblet {

namespace {

// Masking gives the number modulo the size only for a power-of-two size; the slot may hold another
// probe, so callers compare its sequence.
SentProbe* slotOf(PingTally& tally, std::uint64_t sequence) {
    if (tally.window.empty()) return nullptr;
    return &tally.window[sequence & (tally.window.size() - 1)];
}

// The probe's wait is over, one way or another: answered, late, run out or pushed out.
void settle(PingTally& tally, SentProbe& probe) {
    // The early return makes the waiting count drop only once per probe, whichever way its wait
    // ends first.
    if (!probe.waiting) return;
    probe.waiting = false;
    --tally.waiting;
}

// Doubles the ring up to its cap, so that a short run stays small.
void makeRoom(PingTally& tally, std::uint64_t sequence) {
    const std::size_t size = tally.window.size();
    // The ring grows only when the new number's slot still holds an older probe and it is below
    // windowCap; at the cap, recordSent pushes that probe out instead.
    const bool full = size == 0 || (tally.window[sequence & (size - 1)].tracked);
    if (!full || size >= tally.windowCap) return;
    std::vector<SentProbe> larger(size == 0 ? std::min<std::size_t>(64, tally.windowCap) : size * 2);
    for (const SentProbe& probe : tally.window)
        if (probe.tracked) larger[probe.sequence & (larger.size() - 1)] = probe;
    tally.window.swap(larger);
}

}  // namespace

std::uint64_t settledProbes(const PingTally& tally) {
    // Probes pushed out of the ring count as settled; those still waiting at closeRun count in
    // neither, and refused sends never raised transmitted.
    return tally.transmitted - tally.waiting - tally.unansweredWhenStopped;
}

std::size_t compactWindowSize(std::int64_t wait, std::int64_t interval) {
    constexpr std::size_t fewest = 8;
    if (interval <= 0) return PingTally::maxCompactWindow;
    const std::int64_t withinWait = std::max<std::int64_t>(wait, 0) / interval + 1;
    if (withinWait >= static_cast<std::int64_t>(PingTally::maxCompactWindow / 2)) return PingTally::maxCompactWindow;
    // Room for every probe that can wait at once, doubled with two to spare, as a power of two.
    // Example: wait 1 s, interval 100 ms: 11, then 24, so 32 slots.
    return std::max(fewest, std::bit_ceil(static_cast<std::size_t>(withinWait) * 2 + 2));
}

PingTally compactTally(std::int64_t wait, std::int64_t interval) {
    PingTally tally;
    tally.windowCap = compactWindowSize(wait, interval);
    tally.window.resize(tally.windowCap);
    tally.roundTrips = compactRoundTrips();
    return tally;
}

std::uint64_t recordSent(PingTally& tally, std::size_t size, std::int64_t sentReal, std::int64_t sentMono) {
    const std::uint64_t sequence = tally.nextSequence++;
    ++tally.transmitted;
    makeRoom(tally, sequence);
    SentProbe& slot = *slotOf(tally, sequence);
    settle(tally, slot);  // the ring is at its cap: the oldest remembered probe goes
    slot = {sequence, size, sentReal, sentMono, false, true, true};
    ++tally.waiting;
    return sequence;
}

// EAGAIN and ENOBUFS leave the number for the next send; any other refusal uses it up, leaving a
// number with no slot that expireWaits, nextWaitEnd and recallProbe step past.
bool refusalUsesUpSequence(int error) { return error != EAGAIN && error != ENOBUFS; }

std::uint64_t countRefusedSend(PingTally& tally, int error, std::optional<ErrorKind> explainedAs) {
    ++tally.errors;
    ++tally.errorsByKind[explainedAs.value_or(ErrorKind::sendRefused)];
    if (!explainedAs) tally.lastSendError = error;
    return refusalUsesUpSequence(error) ? tally.nextSequence++ : tally.nextSequence;
}

ErrorCharge countQueuedError(PingTally& tally, bool raisedHere, std::optional<std::uint64_t> quoted, ErrorKind kind) {
    if (raisedHere) return {};
    ++tally.errors;
    ++tally.errorsByKind[kind];
    // A quoted number not yet sent belongs to no probe of this run, so it is dropped.
    if (quoted && *quoted >= tally.nextSequence) quoted.reset();
    return {true, quoted};
}

void countReplyMark(PingTally& tally, std::uint8_t mark) { ++tally.repliesByMark[mark]; }

void addDropsSince(std::uint64_t& dropped, std::uint32_t& lastTotal, std::uint32_t socketTotal) {
    // Unsigned arithmetic: the difference is right across a wrap of the total. A total below the
    // last one read is an older reading, not two billion drops.
    const std::uint32_t grown = socketTotal - lastTotal;
    // Example: last 0xFFFFFFF0 and total 0x10 add 32; last 100 and total 90 are ignored and
    // lastTotal stays 100.
    if (grown > 0x7fff'ffffu) return;
    dropped += grown;
    lastTotal = socketTotal;
}

void noteHostDrops(PingTally& tally, std::uint32_t socketTotal) {
    addDropsSince(tally.droppedByHost, tally.socketDropTotal, socketTotal);
}

void expireWaits(PingTally& tally, std::int64_t nowMono, std::int64_t wait) { expireWaits(tally, nowMono, wait, {}); }

void expireWaits(PingTally& tally, std::int64_t nowMono, std::int64_t wait,
                 const std::function<void(std::uint64_t sequence)>& ranOut) {
    // Probes were sent in order, so the oldest waiting one is the next whose wait ends.
    for (; tally.oldestWaiting < tally.nextSequence; ++tally.oldestWaiting) {
        SentProbe* probe = slotOf(tally, tally.oldestWaiting);
        // A refused number, or one whose slot now holds a later probe, has nothing to time and is
        // stepped past.
        if (probe && probe->tracked && probe->sequence == tally.oldestWaiting) {
            // The first probe still within its wait stops the loop, answered or not, and
            // oldestWaiting stays on it.
            if (saturatingSub(nowMono, probe->sentMono) <= wait) return;
            const bool unanswered = probe->waiting;
            settle(tally, *probe);
            if (unanswered && ranOut) ranOut(probe->sequence);
        }
    }
}

std::optional<std::int64_t> nextWaitEnd(const PingTally& tally, std::int64_t wait) {
    // Numbers refused by the system have no slot; the first remembered one after them is next.
    for (std::uint64_t sequence = tally.oldestWaiting; sequence < tally.nextSequence; ++sequence)
        if (const SentProbe* probe = rememberedProbe(tally, sequence)) return saturatingAdd(probe->sentMono, wait);
    return std::nullopt;
}

void closeRun(PingTally& tally, std::int64_t stopMono, std::int64_t wait) {
    // Expiring first lets probes whose wait already ended count as run out; only those still
    // within it count as unanswered when stopped, which settledProbes subtracts.
    expireWaits(tally, stopMono, wait);
    for (SentProbe& probe : tally.window) {
        if (!probe.tracked || !probe.waiting) continue;
        settle(tally, probe);
        ++tally.unansweredWhenStopped;
    }
}

void recordPace(PingTally& tally, const SendingPace& pace) { tally.pace = pace; }

const SentProbe* rememberedProbe(const PingTally& tally, std::uint64_t sequence) {
    if (tally.window.empty()) return nullptr;
    const SentProbe& slot = tally.window[sequence & (tally.window.size() - 1)];
    return slot.tracked && slot.sequence == sequence ? &slot : nullptr;
}

RecalledProbe recallProbe(const PingTally& tally, std::uint64_t sequence) {
    using State = RecalledProbe::State;
    if (const SentProbe* probe = rememberedProbe(tally, sequence))
        return {State::remembered, ProbeAsSent{probe->size, probe->sentReal}};
    // Probes are pushed out only once the ring is at its cap, and then only those beyond its reach:
    // any other number not remembered was refused, never sent.
    const bool pushedOut = tally.window.size() == tally.windowCap && sequence < tally.nextSequence &&
                           tally.nextSequence - sequence > tally.window.size();
    if (!pushedOut) return {};
    return {State::forgotten, {}};
}

std::int64_t guardedRoundTrip(std::int64_t sentReal, std::optional<std::int64_t> receivedReal, std::int64_t sentMono,
                              std::int64_t handledMono) {
    // The monotonic time from send to handling bounds the round trip; the real-clock difference is
    // used only when it neither overflows nor falls outside 0 to that bound.
    const std::int64_t bound = std::max<std::int64_t>(handledMono - sentMono, 0);
    if (!receivedReal) return bound;
    std::int64_t measured = 0;
    if (__builtin_sub_overflow(*receivedReal, sentReal, &measured) || measured < 0 || measured > bound) return bound;
    return measured;
}

ReplyVerdict countReply(PingTally& tally, const std::optional<ReplyMatch>& match,
                        std::optional<std::int64_t> receivedReal, std::int64_t handledMono, std::int64_t wait) {
    ReplyVerdict verdict;
    if (!match) {
        ++tally.strays;
        return verdict;
    }
    const std::uint64_t sequence = match->sequence;
    SentProbe* probe = slotOf(tally, sequence);
    const bool remembered = probe && probe->tracked && probe->sequence == sequence;
    // A reply matching no probe, or claiming one the ring does not hold, counts as corrupted.
    if (match->identity == ReplyIdentity::noProbe || (match->identity == ReplyIdentity::answers && !remembered)) {
        verdict.kind = ReplyKind::corruptedNoProbe;
        ++tally.corruptedNoProbe;
        return verdict;
    }
    if (match->identity == ReplyIdentity::forgottenProbe || !remembered) {
        verdict.kind = ReplyKind::late;  // too old to time
        ++tally.late;
        return verdict;
    }
    verdict.roundTrip = guardedRoundTrip(probe->sentReal, receivedReal, probe->sentMono, handledMono);
    verdict.timed = true;
    if (probe->replied) {
        verdict.kind = ReplyKind::duplicate;
        ++tally.duplicates;
        return verdict;
    }
    // afterRunOut marks a reply whose wait expireWaits had already ended; it still counts as an
    // answer when its measured round trip is within wait.
    verdict.afterRunOut = !probe->waiting;
    probe->replied = true;
    settle(tally, *probe);
    // Read before the update below: a higher number answered earlier makes this reply reordered.
    const bool laterCameFirst = tally.highestReplied && *tally.highestReplied > sequence;
    tally.highestReplied = std::max(tally.highestReplied.value_or(0), sequence);
    // A reply beyond the wait still marks the probe replied, so a second copy counts as a
    // duplicate, not as late again.
    if (verdict.roundTrip > wait) {
        verdict.kind = ReplyKind::late;
        ++tally.late;
        return verdict;
    }
    verdict.kind = ReplyKind::answer;
    addRoundTrip(tally.roundTrips, verdict.roundTrip);
    ++tally.received;
    if (!match->exact()) ++tally.corrupted;
    if (laterCameFirst) {
        verdict.reordered = true;
        ++tally.reordered;
    }
    return verdict;
}

}  // namespace ramblet
