// SPDX-License-Identifier: MIT
#include "pinger.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "clock.hpp"
#include "interrupt.hpp"
#include "mtusearch.hpp"
#include "errnotext.hpp"
#include "pingargs.hpp"
#include "pingreport.hpp"
#include "pingsocket.hpp"
#include "pingtally.hpp"

namespace ramblet {

namespace {

void writeTo(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void out(const std::string& text) { writeTo(STDOUT_FILENO, text); }
void err(const std::string& text) { writeTo(STDERR_FILENO, "ramblet-ping: " + text + "\n"); }

std::uint32_t randomStream() {
    std::uint32_t stream = 0;
    if (::getrandom(&stream, sizeof stream, 0) != sizeof stream)
        stream = static_cast<std::uint32_t>(clockNanos(CLOCK_MONOTONIC) ^ ::getpid());
    return stream;
}

std::string targetText(const PingTarget& target) {
    const bool v6 = target.host.find(':') != std::string::npos;
    return (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
}

struct Run {
    const PingSettings& settings;
    int fd;
    std::string peer;
    std::uint32_t stream;
    PingTally tally;
    std::vector<unsigned char> sendBuffer, receiveBuffer;
    bool chatty;  // a line per reply
};

void sendNextProbe(Run& run) {
    const std::uint64_t sequence = run.tally.probes.size();
    const ProbeSent sent = sendProbe(run.fd, run.sendBuffer, run.stream, sequence);
    run.tally.probes.push_back(sent.probe);
    if (sent.error) {
        ++run.tally.errors;
        if (run.chatty) out("To " + run.peer + " seq=" + std::to_string(sequence) + ": " + errnoText(sent.error) + "\n");
    }
}

void takeReplies(Run& run) {
    for (;;) {
        const auto got = receiveOne(run.fd, run.receiveBuffer);
        const std::int64_t handled = clockNanos(CLOCK_MONOTONIC);
        if (!got) {
            if (got.error() == EAGAIN || got.error() == EINTR) return;
            // A connected socket hears the network's complaint about the latest probe.
            ++run.tally.errors;
            if (run.chatty && !run.tally.probes.empty())
                out("From " + run.peer + " seq=" + std::to_string(run.tally.probes.size() - 1) + ": " +
                    errnoText(got.error()) + "\n");
            continue;
        }
        const std::span<const unsigned char> reply(run.receiveBuffer.data(), got->length);
        const auto counted = countProbeReply(run.tally, run.stream, reply, got->stampReal, handled, run.settings.wait.count());
        if (!run.chatty) continue;
        if (counted)
            out(replyLine(got->length, run.peer, counted->sequence, counted->verdict, counted->differing) + "\n");
        else
            out(std::to_string(got->length) + " bytes from " + run.peer + ": not a probe of this run\n");
    }
}

bool allAnswered(const PingTally& tally) {
    for (const SentProbe& probe : tally.probes)
        if (!probe.replied) return false;
    return true;
}

void probeLoop(Run& run) {
    const PingSettings& s = run.settings;
    const std::int64_t start = clockNanos(CLOCK_MONOTONIC);
    const std::int64_t stopAt = s.deadline.count() ? start + s.deadline.count() : INT64_MAX;
    std::int64_t nextSend = start;
    std::int64_t lastSend = start;
    while (!interrupted()) {
        std::int64_t now = clockNanos(CLOCK_MONOTONIC);
        if (now >= stopAt) break;
        const bool moreToSend = s.count == 0 || static_cast<std::int64_t>(run.tally.transmitted()) < s.count;
        if (moreToSend && now >= nextSend) {
            sendNextProbe(run);
            takeReplies(run);  // without waiting: with no pause between probes there is no other chance
            lastSend = now;
            // Keep to the grid, but after a stall start afresh rather than send a burst.
            nextSend = std::max(nextSend + s.interval.count(), now);
            continue;
        }
        std::int64_t wakeAt = stopAt;
        if (moreToSend) {
            wakeAt = std::min(wakeAt, nextSend);
        } else {
            if (allAnswered(run.tally)) break;
            const std::int64_t waitEnds = lastSend + s.wait.count();
            if (now >= waitEnds) break;
            wakeAt = std::min(wakeAt, waitEnds);
        }
        if (waitForInput(run.fd, wakeAt - now)) takeReplies(run);
    }
}

}  // namespace

int runPing(int argc, char** argv) {
    const std::string programName = argc > 0 ? argv[0] : "ramblet-ping";
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = parsePingArgs(args);
    if (!parsed) {
        const std::string usage = pingUsageText(programName);
        if (parsed.error().help) {
            writeTo(STDERR_FILENO, usage);
            return 0;
        }
        writeTo(STDERR_FILENO, parsed.error().message + "\n" + usage);
        return 2;
    }
    const PingSettings& s = *parsed;

    const int family = s.ipv4Only ? AF_INET : s.ipv6Only ? AF_INET6 : AF_UNSPEC;
    const auto endpoints = resolveTarget(s.target, family);
    if (!endpoints) {
        err("cannot resolve " + s.target.host + ": " + endpoints.error());
        return 1;
    }
    const Endpoint& to = endpoints->front();
    const std::int64_t maxPayload = to.family() == AF_INET ? maxPayloadIPv4 : maxPayloadIPv6;
    if (s.size > maxPayload) {
        writeTo(STDERR_FILENO, payloadTooLarge(s.size) + "\n" + pingUsageText(programName));
        return 2;
    }
    const auto socket = openProbeSocket(to, s.mtu);
    if (!socket) {
        err("cannot open a socket to " + endpointText(to) + ": " + errnoText(socket.error()));
        return 1;
    }

    catchInterrupt();
    Run run{s, socket->get(), endpointText(to), randomStream(), {}, {}, {}, !s.quiet && !s.json};
    run.sendBuffer.resize(static_cast<std::size_t>(s.size));
    run.receiveBuffer.resize(65536);

    if (s.mtu) {
        if (!s.json) out("MTU search to " + targetText(s.target) + " (" + run.peer + ")\n");
        const MtuFinding found = searchMtu(run.fd, to.family(), s, run.stream, run.tally, run.chatty);
        if (s.json)
            out(jsonSummary(run.tally, found));
        else
            out(mtuFindingText(found, to.family(), routeMtu(run.fd, to.family())));
        return found.maxPayload ? 0 : 1;
    }

    if (!s.json) out("PING " + targetText(s.target) + " (" + run.peer + "): " + std::to_string(s.size) + " bytes of payload\n");
    const std::int64_t start = clockNanos(CLOCK_MONOTONIC);
    probeLoop(run);
    const std::int64_t elapsed = clockNanos(CLOCK_MONOTONIC) - start;
    out(s.json ? jsonSummary(run.tally) : summaryText(targetText(s.target), run.tally, elapsed));
    return run.tally.received ? 0 : 1;
}

}  // namespace ramblet
