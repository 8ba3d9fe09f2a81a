// SPDX-License-Identifier: MIT
#include "mtusearch.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "clock.hpp"
#include "duration.hpp"
#include "interrupt.hpp"
#include "netaddr.hpp"
#include "errnotext.hpp"
#include "pingsocket.hpp"
#include "probe.hpp"

namespace ramblet {

namespace {

enum class Outcome { fits, tooBigHere, tooBigOnPath, failed };

struct Search {
    int fd;
    const PingSettings& settings;
    std::uint32_t stream;
    PingTally& tally;
    bool chatty;
    std::vector<unsigned char> sendBuffer = std::vector<unsigned char>(65536);
    std::vector<unsigned char> receiveBuffer = std::vector<unsigned char>(65536);
};

void say(const Search& search, std::int64_t size, const std::string& what) {
    if (!search.chatty) return;
    const std::string line = std::to_string(size) + " bytes: " + what + "\n";
    [[maybe_unused]] auto written = ::write(STDOUT_FILENO, line.data(), line.size());
}

// Sends one probe of `size` bytes and waits for its reply.
Outcome tryOnce(Search& search, std::int64_t size) {
    const std::span<unsigned char> payload(search.sendBuffer.data(), static_cast<std::size_t>(size));
    const std::uint64_t sequence = search.tally.probes.size();
    const ProbeSent sent = sendProbe(search.fd, payload, search.stream, sequence);
    if (sent.error == EMSGSIZE) {
        say(search, size, "too long for the local interface");
        return Outcome::tooBigHere;
    }
    if (sent.error) {
        say(search, size, errnoText(sent.error));
        ++search.tally.errors;
        return Outcome::failed;
    }
    search.tally.probes.push_back(sent.probe);

    const std::int64_t waitEnds = sent.probe.sentMono + search.settings.wait.count();
    for (std::int64_t now = sent.probe.sentMono; now < waitEnds && !interrupted(); now = clockNanos(CLOCK_MONOTONIC)) {
        if (!waitForInput(search.fd, waitEnds - now)) continue;
        for (;;) {
            const auto got = receiveOne(search.fd, search.receiveBuffer);
            const std::int64_t handled = clockNanos(CLOCK_MONOTONIC);
            if (!got && got.error() == EAGAIN) break;
            if (!got) {
                ++search.tally.errors;
                say(search, size, errnoText(got.error()));
                return got.error() == EMSGSIZE ? Outcome::tooBigOnPath : Outcome::failed;
            }
            const std::span<const unsigned char> reply(search.receiveBuffer.data(), got->length);
            const auto counted = countProbeReply(search.tally, search.stream, reply, got->stampReal, handled,
                                                 search.settings.wait.count());
            if (counted && counted->sequence == sequence && counted->verdict.kind == ReplyKind::answer) {
                say(search, size, "fits, time=" + millisText(static_cast<double>(counted->verdict.roundTrip)) + " ms");
                return Outcome::fits;
            }
        }
    }
    say(search, size, "no reply within " + durationText(search.settings.wait));
    return Outcome::tooBigOnPath;
}

// Silence may be plain loss: a size counts as too big for the path only when it fails twice.
Outcome tryPayload(Search& search, std::int64_t size) {
    Outcome outcome = tryOnce(search, size);
    if (outcome == Outcome::tooBigOnPath && !interrupted()) outcome = tryOnce(search, size);
    return outcome;
}

}  // namespace

MtuFinding searchMtu(int fd, int family, const PingSettings& settings, std::uint32_t stream, PingTally& tally,
                     bool chatty) {
    Search search{fd, settings, stream, tally, chatty};
    const std::int64_t largest = family == AF_INET ? maxPayloadIPv4 : maxPayloadIPv6;
    const std::int64_t headers = (family == AF_INET ? 20 : 40) + 8;

    MtuFinding found;
    const std::int64_t smallest = static_cast<std::int64_t>(probeHeaderSize);
    if (tryPayload(search, smallest) != Outcome::fits) {
        found.limitedBy = "path";
        return found;
    }
    std::int64_t good = smallest;  // the largest size known to fit
    std::int64_t bad = largest + 1;  // the smallest size known not to
    found.limitedBy = "protocol";

    const auto consider = [&](std::int64_t size) {
        if (size <= good || size >= bad || interrupted()) return;
        const Outcome outcome = tryPayload(search, size);
        if (outcome == Outcome::fits) {
            good = size;
        } else {
            bad = size;
            found.limitedBy = outcome == Outcome::tooBigHere ? "interface" : "path";
        }
    };
    // The route's MTU is the likely answer: try it and one byte more before bisecting.
    if (const auto mtu = routeMtu(fd, family); mtu && *mtu - headers > smallest) {
        consider(std::min<std::int64_t>(*mtu - headers, largest));
        consider(std::min<std::int64_t>(*mtu - headers + 1, largest));
    }
    consider(largest);
    while (bad - good > 1 && !interrupted()) consider(good + (bad - good) / 2);
    found.maxPayload = good;
    if (bad - good > 1) found.limitedBy = "unfinished";
    return found;
}

std::string mtuFindingText(const MtuFinding& found, int family, std::optional<int> interfaceMtu) {
    if (found.maxPayload == 0) return "no reply to even the smallest probe\n";
    const bool v4 = family == AF_INET;
    const std::int64_t packet = found.maxPayload + (v4 ? 20 : 40) + 8;
    std::string text = "largest payload: " + std::to_string(found.maxPayload) + " bytes (" + std::to_string(packet) +
                       "-byte " + (v4 ? "IPv4" : "IPv6") + " packets), ";
    if (found.limitedBy == "interface") {
        text += "limited by the local interface";
        if (interfaceMtu) text += " (MTU " + std::to_string(*interfaceMtu) + ")";
    } else if (found.limitedBy == "path") {
        text += "limited by the path";
        if (interfaceMtu) text += " (the local interface takes " + std::to_string(*interfaceMtu) + ")";
    } else if (found.limitedBy == "protocol") {
        text += "the most a UDP datagram carries";
    } else {
        text += "search interrupted";
    }
    return text + "\n";
}

}  // namespace ramblet
