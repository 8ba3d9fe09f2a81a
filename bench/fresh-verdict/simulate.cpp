// SPDX-License-Identifier: MIT
// The --fresh verdict's decision functions, fed runs drawn at random: how often uniform loss on
// every port makes them say "black-holed" (or "never got through"), and how many pinned probes a
// real black hole takes to be seen. The probes settle in the order they leave, pinned then fresh,
// and the verdict is asked after each one: a run may be stopped after any probe, and a verdict
// wrong at any stop counts the run false.
//
//   fresh_verdict_simulate [--runs N] [--seed S]         the tables, with the rule the client uses
//   fresh_verdict_simulate --calibrate [--runs N]        false rates and delays over a grid of rules
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "freshverdict.hpp"

namespace {

using ramblet::FreshOutcome;
using ramblet::FreshRule;
using ramblet::FreshWatch;

bool blames(FreshOutcome outcome) { return outcome == FreshOutcome::blackHoled || outcome == FreshOutcome::neverAnswered; }

// The smallest silence chance a run of `pinned` probes on each side showed at any stop, under
// uniform loss `loss`; 1 when its pinned flow never fell silent while fresh ports answered.
double smallestChance(std::mt19937_64& random, double loss, std::uint64_t pinned, double z, bool& atEndToo, double chance) {
    std::bernoulli_distribution lost(loss);
    FreshWatch watch;
    double smallest = 1;
    for (std::uint64_t seq = 0; seq < pinned; ++seq) {
        if (lost(random))
            ramblet::notePinnedSilent(watch, seq);
        else
            ramblet::notePinnedAnswer(watch, seq);
        if (watch.freshAnswered) smallest = std::min(smallest, ramblet::silenceChance(watch, z));
        if (lost(random))
            ramblet::noteFreshSilent(watch, seq);
        else
            ramblet::noteFreshAnswer(watch, seq);
        if (watch.freshAnswered) smallest = std::min(smallest, ramblet::silenceChance(watch, z));
    }
    atEndToo = blames(ramblet::freshOutcome(watch, {z, chance}));
    return smallest;
}

// Pinned probes from the hole's first until the verdict blames the pinned flow (black-holed, or
// never got through when loss took every probe before the hole): the pinned flow loses everything
// from probe `start` on, both sides `loss` besides; 0 when `most` went by without it.
std::uint64_t detectionDelay(std::mt19937_64& random, double loss, std::uint64_t start, std::uint64_t most, const FreshRule& rule) {
    std::bernoulli_distribution lost(loss);
    FreshWatch watch;
    for (std::uint64_t seq = 0; seq < start + most; ++seq) {
        if (seq >= start || lost(random))
            ramblet::notePinnedSilent(watch, seq);
        else
            ramblet::notePinnedAnswer(watch, seq);
        if (seq >= start && blames(ramblet::freshOutcome(watch, rule))) return seq - start + 1;
        if (lost(random))
            ramblet::noteFreshSilent(watch, seq);
        else
            ramblet::noteFreshAnswer(watch, seq);
        if (seq >= start && blames(ramblet::freshOutcome(watch, rule))) return seq - start + 1;
    }
    return 0;
}

struct Delays {
    std::vector<std::uint64_t> found;  // sorted
    std::uint64_t missed = 0;
    std::uint64_t at(double share) const {
        if (found.empty()) return 0;
        return found[std::min(found.size() - 1, static_cast<std::size_t>(share * static_cast<double>(found.size())))];
    }
    double within(std::uint64_t probes, std::uint64_t runs) const {
        return static_cast<double>(std::upper_bound(found.begin(), found.end(), probes) - found.begin()) / static_cast<double>(runs);
    }
};

constexpr std::uint64_t holeStart = 10;  // pinned probes answered (or lost at the background rate) before the hole
constexpr std::uint64_t longestWait = 1000;

Delays delaysOf(std::uint64_t seed, double loss, std::uint64_t runs, const FreshRule& rule) {
    std::mt19937_64 random(seed);
    Delays delays;
    for (std::uint64_t r = 0; r < runs; ++r) {
        const std::uint64_t delay = detectionDelay(random, loss, holeStart, longestWait, rule);
        if (delay)
            delays.found.push_back(delay);
        else
            ++delays.missed;
    }
    std::sort(delays.found.begin(), delays.found.end());
    return delays;
}

void tables(std::uint64_t runs, std::uint64_t seed) {
    const FreshRule rule = ramblet::freshRule;
    std::printf("rule: black-holed when (Wilson upper bound on fresh loss, z = %.2f)^(silent pinned probes) < %g\n", rule.z, rule.chance);
    std::printf("seed %llu\n\n", static_cast<unsigned long long>(seed));
    std::printf("False verdicts under uniform loss on every port (black-holed or never got through):\n");
    std::printf("%8s %14s %10s %16s %16s\n", "loss", "pinned probes", "runs", "at any stop", "at the end");
    for (const std::uint64_t pinned : {20ull, 100ull, 1000ull}) {
        const std::uint64_t n = pinned >= 1000 ? std::max<std::uint64_t>(runs / 10, 1) : runs;
        for (const double loss : {0.01, 0.10, 0.30}) {
            std::mt19937_64 random(seed + pinned + static_cast<std::uint64_t>(loss * 1000));
            std::uint64_t anyStop = 0, atEnd = 0;
            for (std::uint64_t r = 0; r < n; ++r) {
                bool end = false;
                if (smallestChance(random, loss, pinned, rule.z, end, rule.chance) < rule.chance) ++anyStop;
                if (end) ++atEnd;
            }
            std::printf("%7.0f%% %14llu %10llu %9llu (%.1e) %9llu (%.1e)\n", loss * 100, static_cast<unsigned long long>(pinned),
                        static_cast<unsigned long long>(n), static_cast<unsigned long long>(anyStop),
                        static_cast<double>(anyStop) / static_cast<double>(n), static_cast<unsigned long long>(atEnd),
                        static_cast<double>(atEnd) / static_cast<double>(n));
        }
    }
    std::printf("\nA real black hole from pinned probe %llu on, both sides at the same background loss besides:\n"
                "pinned probes from the hole's first until the verdict (%llu runs each)\n",
                static_cast<unsigned long long>(holeStart), static_cast<unsigned long long>(runs));
    std::printf("%8s %8s %8s %8s %8s %8s %12s %12s\n", "loss", "min", "median", "p90", "p99", "max", "within 20", "missed");
    for (const double loss : {0.0, 0.01, 0.10, 0.30}) {
        const Delays d = delaysOf(seed + 7 + static_cast<std::uint64_t>(loss * 1000), loss, runs, rule);
        std::printf("%7.0f%% %8llu %8llu %8llu %8llu %8llu %11.4f%% %12llu\n", loss * 100,
                    static_cast<unsigned long long>(d.found.empty() ? 0 : d.found.front()), static_cast<unsigned long long>(d.at(0.5)),
                    static_cast<unsigned long long>(d.at(0.9)), static_cast<unsigned long long>(d.at(0.99)),
                    static_cast<unsigned long long>(d.found.empty() ? 0 : d.found.back()), 100 * d.within(20, runs),
                    static_cast<unsigned long long>(d.missed));
    }
}

void calibrate(std::uint64_t runs, std::uint64_t seed) {
    const std::vector<double> zs = {1.0, 1.5, 2.0, 2.5, 3.0};
    const std::vector<double> chances = {1e-3, 3e-4, 1e-4, 3e-5, 1e-5, 3e-6, 1e-6};
    std::printf("%5s %8s | false runs of 20+20 probes in %llu at 1%% 10%% 30%% | median/p99 delay at 0%% 10%% 30%%\n", "z", "chance",
                static_cast<unsigned long long>(runs));
    for (const double z : zs) {
        std::vector<std::vector<double>> smallest(3);
        const double losses[] = {0.01, 0.10, 0.30};
        for (int l = 0; l < 3; ++l) {
            std::mt19937_64 random(seed + static_cast<std::uint64_t>(l));
            bool end = false;
            for (std::uint64_t r = 0; r < runs; ++r) smallest[l].push_back(smallestChance(random, losses[l], 20, z, end, 1));
        }
        for (const double chance : chances) {
            std::printf("%5.2f %8.0e |", z, chance);
            for (int l = 0; l < 3; ++l)
                std::printf(" %7lld", static_cast<long long>(std::count_if(smallest[l].begin(), smallest[l].end(),
                                                                            [chance](double c) { return c < chance; })));
            std::printf("   |");
            for (const double loss : {0.0, 0.10, 0.30}) {
                const Delays d = delaysOf(seed + 11, loss, std::min<std::uint64_t>(runs, 20000), {z, chance});
                std::printf(" %4llu/%-4llu", static_cast<unsigned long long>(d.at(0.5)), static_cast<unsigned long long>(d.at(0.99)));
            }
            std::printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t runs = 1'000'000;
    std::uint64_t seed = 20261215;
    bool calibrating = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--calibrate")
            calibrating = true;
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--seed S] [--calibrate]\n", argv[0]);
            return 2;
        }
    }
    if (calibrating)
        calibrate(runs, seed);
    else
        tables(runs, seed);
    return 0;
}
