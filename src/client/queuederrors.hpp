// SPDX-License-Identifier: MIT
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "datagramio.hpp"
#include "pingtally.hpp"
#include "probe.hpp"

namespace ramblet {

// Takes what the error queue of `fd` holds, up to `budget` entries: each counts as an error,
// charged to the probe of `stream` its quote names (nothing when the quote is too short or names
// another); the local stack's own, which a failed send already reported, are skipped. Calls
// `each(sequence, error)` per error counted. Returns how many entries it took.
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
