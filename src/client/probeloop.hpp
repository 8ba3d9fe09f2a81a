// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

#include "pingargs.hpp"
#include "pingtally.hpp"
#include "probeevents.hpp"

namespace ramblet {

// At most this many datagrams are taken per wake-up before the clock and Ctrl-C are looked at
// again and the next probe is due; a flood of replies cannot hold the run past its deadline.
inline constexpr int drainBudget = 64;

// Probes the peer of the connected socket `fd` as `settings` ask (count, interval, wait,
// deadline, size) until done or interrupted, reporting through `events`; returns the tally.
PingTally runProbes(int fd, const PingSettings& settings, std::uint32_t stream, const ProbeEvents& events);

// Takes what the error queue of `fd` holds, up to `budget` entries: each counts as an error,
// charged to the probe of `stream` its quote names (nothing when the quote is too short or names
// another); the local stack's own, which a failed send already reported, are skipped. Calls
// `each(sequence, error)` per error counted. Returns how many entries it took.
template <class Each>
int takeQueuedErrors(int fd, std::uint32_t stream, PingTally& tally, std::span<unsigned char> buffer, int budget,
                     Each&& each);

}  // namespace ramblet

#include "datagramio.hpp"
#include "probe.hpp"

namespace ramblet {

template <class Each>
int takeQueuedErrors(int fd, std::uint32_t stream, PingTally& tally, std::span<unsigned char> buffer, int budget,
                     Each&& each) {
    int taken = 0;
    for (; taken < budget; ++taken) {
        const auto queued = receiveQueuedError(fd, buffer);
        if (!queued) break;
        if (queued->fromHere) continue;
        ++tally.errors;
        auto sequence = quotedProbeSequence(buffer.first(std::min(queued->quotedLength, buffer.size())), stream);
        if (sequence && *sequence >= tally.nextSequence) sequence.reset();
        each(sequence, queued->error);
    }
    return taken;
}

}  // namespace ramblet
