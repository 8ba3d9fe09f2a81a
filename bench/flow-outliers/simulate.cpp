// SPDX-License-Identifier: MIT
// The flow outlier test (findOutliers) over simulated runs: flows losing probes at random, alike
// (how often chance alone flags a flow), and flows of a dead member, losing all (how often every
// one of them is flagged). Seeded, so that a run gives the same figures every time.
//
//   flow_outliers_sim [--runs N] [--detection-runs N] [--seed S] [--calibrate]
//
// --runs: runs per case of uniform loss (default 1000000); --detection-runs: per case with a dead
// member (default 1000000). --calibrate instead tables, over many loss rates, flow counts and
// probes per flow, the share of runs whose least lossChance is below each candidate threshold:
// the worst case picks lossThreshold.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "flowoutliers.hpp"

namespace {

using ramblet::FlowFigures;
using ramblet::OutlierFinding;

struct Options {
    std::uint64_t runs = 1000000;
    std::uint64_t detectionRuns = 1000000;
    std::uint64_t seed = 28;
    bool calibrate = false;
};

// One run's flows: `dead` of them lose every probe, the others each lose at `loss`.
std::vector<FlowFigures> simulatedRun(std::mt19937_64& random, std::size_t flows, std::size_t dead, std::uint64_t probes,
                                      double loss) {
    std::binomial_distribution<std::uint64_t> lost(probes, loss);
    std::vector<FlowFigures> run(flows);
    for (std::size_t f = 0; f < flows; ++f) {
        run[f].settled = probes;
        run[f].lost = f < dead ? probes : lost(random);
    }
    return run;
}

struct Tally {
    std::uint64_t runs = 0;
    std::uint64_t anyFlagged = 0;   // runs in which a flow alike the others, by its loss, was flagged
    std::uint64_t allDeadFound = 0; // runs in which every dead flow was flagged
};

Tally simulate(std::mt19937_64& random, std::uint64_t runs, std::size_t flows, std::size_t dead, std::uint64_t probes,
               double loss) {
    Tally tally;
    for (std::uint64_t r = 0; r < runs; ++r) {
        const std::vector<FlowFigures> run = simulatedRun(random, flows, dead, probes, loss);
        const std::vector<OutlierFinding> findings = ramblet::findOutliers(run);
        bool live = false, allDead = true;
        for (std::size_t f = 0; f < flows; ++f) {
            if (f < dead) allDead = allDead && findings[f].flagged();
            else live = live || findings[f].flagged();
        }
        ++tally.runs;
        tally.anyFlagged += live;
        tally.allDeadFound += allDead;
    }
    return tally;
}

// A share in percent, to a tenth; "100 %" only when it is the whole, so that a few misses in a
// million do not round away.
std::string percent(std::uint64_t part, std::uint64_t whole) {
    if (part == whole) return "100 %";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", std::min(99.9, 100.0 * static_cast<double>(part) / static_cast<double>(whole)));
    return text;
}

const double losses[] = {0.01, 0.10, 0.30};
const std::size_t flowCounts[] = {2, 4, 8, 16};

// A table's head: loss, flows, then a column per number of probes a flow.
void printTableHead(std::span<const std::uint64_t> probeCounts) {
    std::printf("| loss | flows |");
    for (const std::uint64_t probes : probeCounts) std::printf(" %llu probes/flow |", static_cast<unsigned long long>(probes));
    std::printf("\n|---|---|");
    for (std::size_t i = 0; i < probeCounts.size(); ++i) std::printf("---|");
    std::printf("\n");
}

void falseFlags(const Options& options, std::mt19937_64& random) {
    const std::uint64_t probeCounts[] = {10, 20, 40, 160};
    std::printf("## Uniform loss: runs in which a flow was flagged, of %llu runs per case\n\n",
                static_cast<unsigned long long>(options.runs));
    printTableHead(probeCounts);
    for (const double loss : losses)
        for (const std::size_t flows : flowCounts) {
            std::printf("| %g %% | %zu |", loss * 100, flows);
            for (const std::uint64_t probes : probeCounts) {
                const Tally t = simulate(random, options.runs, flows, 0, probes, loss);
                std::printf(" %llu |", static_cast<unsigned long long>(t.anyFlagged));
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    std::printf("\n");
}

void detection(const Options& options, std::mt19937_64& random) {
    const std::uint64_t probeCounts[] = {8, 10, 15, 20, 30, 40};
    const struct {
        const char* what;
        std::size_t members;
    } shares[] = {{"1 of 2 members dead (half the flows)", 2}, {"1 of 4 members dead (a quarter of the flows)", 4}};
    for (const auto& share : shares) {
        std::printf("## %s: runs in which every dead flow was flagged (live flows flagged), of %llu runs per case\n\n",
                    share.what, static_cast<unsigned long long>(options.detectionRuns));
        printTableHead(probeCounts);
        for (const double loss : losses)
            for (const std::size_t flows : flowCounts) {
                if (flows < share.members) continue;
                std::printf("| %g %% | %zu |", loss * 100, flows);
                for (const std::uint64_t probes : probeCounts) {
                    const Tally t = simulate(random, options.detectionRuns, flows, flows / share.members, probes, loss);
                    std::printf(" %s (%llu) |", percent(t.allDeadFound, t.runs).c_str(),
                                static_cast<unsigned long long>(t.anyFlagged));
                }
                std::printf("\n");
                std::fflush(stdout);
            }
        std::printf("\n");
    }
}

// The share of runs of uniform loss whose least lossChance is below each candidate threshold.
void calibrate(const Options& options, std::mt19937_64& random) {
    const double thresholds[] = {1e-3, 3e-4, 1e-4, 3e-5, 1e-5, 3e-6, 1e-6};
    const double rates[] = {0.001, 0.01, 0.03, 0.1, 0.2, 0.3, 0.5, 0.7, 0.9};
    const std::size_t counts[] = {2, 3, 4, 6, 8, 16, 32, 64};
    const std::uint64_t probeCounts[] = {5, 10, 20, 40, 100, 400, 2000};
    std::vector<double> worst(std::size(thresholds), 0);
    std::printf("## Runs of uniform loss with a lossChance below each threshold, per million (%llu runs per case)\n\n",
                static_cast<unsigned long long>(options.runs));
    std::printf("| loss | flows | probes/flow |");
    for (const double t : thresholds) std::printf(" %g |", t);
    std::printf("\n|---|---|---|");
    for (std::size_t i = 0; i < std::size(thresholds); ++i) std::printf("---|");
    std::printf("\n");
    for (const double loss : rates)
        for (const std::size_t flows : counts)
            for (const std::uint64_t probes : probeCounts) {
                std::vector<std::uint64_t> below(std::size(thresholds), 0);
                for (std::uint64_t r = 0; r < options.runs; ++r) {
                    const std::vector<FlowFigures> run = simulatedRun(random, flows, 0, probes, loss);
                    double least = 1;
                    for (const OutlierFinding& finding : ramblet::findOutliers(run)) least = std::min(least, finding.lossChance);
                    for (std::size_t t = 0; t < std::size(thresholds); ++t) below[t] += least < thresholds[t];
                }
                std::printf("| %g %% | %zu | %llu |", loss * 100, flows, static_cast<unsigned long long>(probes));
                for (std::size_t t = 0; t < std::size(thresholds); ++t) {
                    const double perMillion = 1e6 * static_cast<double>(below[t]) / static_cast<double>(options.runs);
                    worst[t] = std::max(worst[t], perMillion);
                    std::printf(" %g |", perMillion);
                }
                std::printf("\n");
                std::fflush(stdout);
            }
    std::printf("| worst | | |");
    for (const double w : worst) std::printf(" %g |", w);
    std::printf("\n");
}

bool parsed(const char* text, std::uint64_t& value) {
    const char* end = text + std::char_traits<char>::length(text);
    const auto [at, error] = std::from_chars(text, end, value);
    return error == std::errc{} && at == end;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool valued = arg == "--runs" || arg == "--detection-runs" || arg == "--seed";
        std::uint64_t value = 0;
        if (valued && (i + 1 >= argc || !parsed(argv[i + 1], value) || (value == 0 && arg != "--seed"))) {
            std::fprintf(stderr, "flow_outliers_sim: %s needs a number\n", arg.c_str());
            return 2;
        }
        if (arg == "--runs") options.runs = value;
        else if (arg == "--detection-runs") options.detectionRuns = value;
        else if (arg == "--seed") options.seed = value;
        else if (arg == "--calibrate") options.calibrate = true;
        else {
            std::fprintf(stderr, "usage: flow_outliers_sim [--runs N] [--detection-runs N] [--seed S] [--calibrate]\n");
            return 2;
        }
        i += valued;
    }
    std::mt19937_64 random(options.seed);
    std::printf("# findOutliers, simulated (seed %llu, lossThreshold %g)\n\n", static_cast<unsigned long long>(options.seed),
                ramblet::lossThreshold);
    if (options.calibrate) {
        calibrate(options, random);
        return 0;
    }
    falseFlags(options, random);
    detection(options, random);
    return 0;
}
