// SPDX-License-Identifier: MIT
// One run over many targets on loopback, for bench/fleet-scale: N targets 127.1.y.z, all at one
// ramblet's port, COUNT probes each at one a second, and what each target's tally came to.
//
//   fleetbench PORT TARGETS COUNT
//
// Prints the memory a target and flow keeps, then, at the end, one line: targets, how many of
// them exact (every probe sent and answered, nothing lost, late or duplicated), and the strays.
// Exits 1 when any target is not exact.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fleetrun.hpp"
#include "interrupt.hpp"

using namespace ramblet;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fleetbench PORT TARGETS COUNT\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int targets = std::atoi(argv[2]);
    const long long count = std::atoll(argv[3]);
    if (targets < 1 || targets > 250 * 250 || count < 1) {
        std::fprintf(stderr, "fleetbench: TARGETS from 1 to 62500, COUNT at least 1\n");
        return 2;
    }
    catchInterrupt();
    FleetPlan plan;
    plan.rate = 1000;  // the default of a run over several targets
    for (int k = 0; k < targets; ++k) {
        const std::string address = "127.1." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1);
        in_addr parsed{};
        ::inet_pton(AF_INET, address.c_str(), &parsed);
        plan.targets.push_back({address + ":" + std::to_string(port), ipv4Endpoint(parsed, port)});
    }
    PingSettings settings;
    settings.count = count;
    settings.interval = std::chrono::seconds(1);
    settings.wait = std::chrono::seconds(1);
    const PingTally sample = compactTally(settings.wait.count(), settings.interval.count());
    std::printf("per target and flow: %zu bytes of tally, %zu of remembered probes (%zu of them)\n", sizeof(PingTally),
                sample.window.capacity() * sizeof(SentProbe), sample.window.size());
    std::fflush(stdout);
    const auto run = runFleet(plan, settings, {});
    if (!run) {
        std::fprintf(stderr, "fleetbench: cannot %s\n", run.error().step.c_str());
        return 1;
    }
    std::size_t exact = 0;
    for (const FleetTargetResult& target : run->targets) {
        const PingTally& tally = target.flows[0].tally;
        const bool same = tally.transmitted == static_cast<std::uint64_t>(count) && tally.received == tally.transmitted &&
                          tally.lost() == 0 && tally.late == 0 && tally.duplicates == 0 && tally.errors == 0;
        if (same) {
            ++exact;
        } else {
            std::printf("not exact: %s transmitted=%llu received=%llu lost=%llu late=%llu errors=%llu\n",
                        target.target.typed.c_str(), static_cast<unsigned long long>(tally.transmitted),
                        static_cast<unsigned long long>(tally.received), static_cast<unsigned long long>(tally.lost()),
                        static_cast<unsigned long long>(tally.late), static_cast<unsigned long long>(tally.errors));
        }
    }
    std::printf("targets=%zu exact=%zu strays=%llu dropped_by_host=%llu elapsed_s=%.1f\n", run->targets.size(), exact,
                static_cast<unsigned long long>(run->strays), static_cast<unsigned long long>(run->droppedByHost),
                static_cast<double>(run->elapsedNanos) / 1e9);
    return exact == run->targets.size() ? 0 : 1;
}
