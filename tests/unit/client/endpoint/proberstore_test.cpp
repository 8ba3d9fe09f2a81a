// SPDX-License-Identifier: MIT
// The prober's counters: series that live as long as their target stays listed, written by the
// loop's thread while scrapes read them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "pingtally.hpp"
#include "proberstore.hpp"
#include "summaryfixtures.hpp"

namespace ramblet {
namespace {

std::vector<std::string> seriesNames(const ProberFigures& figures) {
    std::vector<std::string> names;
    for (const CounterSeries& series : figures.series) {
        const FlowLabels& l = series.labels;
        names.push_back(l.target + " " + l.address + ":" + std::to_string(l.port) + (l.flow.empty() ? "" : " flow " + l.flow) +
                        (l.sourcePort ? " from " + std::to_string(*l.sourcePort) : ""));
    }
    return names;
}

void sendAndAnswer(ProberStore& store, std::size_t target, std::size_t flow, int probes) {
    ProbeEvents events = store.eventsFor(target, flow);
    for (int i = 0; i < probes; ++i) {
        events.sent(static_cast<std::uint64_t>(i), 0);
        ReplyVerdict verdict;
        verdict.kind = ReplyKind::answer;
        verdict.roundTrip = 200'000;
        verdict.timed = true;
        events.reply({64, CountedReply{ReplyMatch{static_cast<std::uint64_t>(i), 0, std::nullopt}, verdict}});
    }
}

TEST(ProberStore, SeriesAreNamedByTargetAddressAndFlow) {
    ProberStore store;
    store.setTargets({runTarget("a.example", "192.0.2.1", 9596), runTarget("192.0.2.2:7", "192.0.2.2", 7)}, 2, 40000);
    EXPECT_EQ(seriesNames(store.figures()), (std::vector<std::string>{
                                                "a.example 192.0.2.1:9596 flow 0 from 40000",
                                                "a.example 192.0.2.1:9596 flow 1 from 40001",
                                                "192.0.2.2:7 192.0.2.2:7 flow 0 from 40000",
                                                "192.0.2.2:7 192.0.2.2:7 flow 1 from 40001",
                                            }));
    // One flow and ports the kernel picks: neither label.
    store.setTargets({runTarget("a.example", "192.0.2.1", 9596)}, 1, std::nullopt);
    EXPECT_EQ(seriesNames(store.figures()), (std::vector<std::string>{"a.example 192.0.2.1:9596"}));
}

TEST(ProberStore, AKeptTargetKeepsItsCountsANewOneStartsAtZeroAndAGoneOneLeaves) {
    ProberStore store;
    const RunTarget kept = runTarget("kept.example", "192.0.2.1", 9596);
    const RunTarget gone = runTarget("gone.example", "192.0.2.2", 9596);
    store.setTargets({gone, kept}, 1, std::nullopt);
    sendAndAnswer(store, 0, 0, 3);
    sendAndAnswer(store, 1, 0, 5);
    store.eventsFor(1, 0).sent(5, 0);  // still in flight when the run stops
    store.runStopped();
    store.noteReload(true);
    // The same name at a new address is a new series: its address is a label.
    const RunTarget moved = runTarget("gone.example", "192.0.2.9", 9596);
    store.setTargets({kept, moved, runTarget("new.example", "192.0.2.3", 9596)}, 1, std::nullopt);
    sendAndAnswer(store, 0, 0, 2);  // indices now follow the new list

    const ProberFigures figures = store.figures();
    EXPECT_EQ(seriesNames(figures), (std::vector<std::string>{"kept.example 192.0.2.1:9596", "gone.example 192.0.2.9:9596",
                                                              "new.example 192.0.2.3:9596"}));
    const CumulativeCounts& k = figures.series[0].counts;
    EXPECT_EQ(k.sent, 8u);
    EXPECT_EQ(k.replies, 7u);
    EXPECT_EQ(k.unansweredWhenStopped, 1u);
    EXPECT_EQ(k.roundTrips.count, 7u);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(figures.series[i].counts.sent, 0u);
        EXPECT_EQ(figures.series[i].counts.roundTrips.count, 0u);
    }
    EXPECT_EQ(figures.targets, 3u);
    EXPECT_EQ(figures.reloadsDone, 1u);
    EXPECT_EQ(figures.reloadsFailed, 0u);
}

// What a target and flow costs a prober however long it runs: its compact tally at 1 probe per
// 1/60 of the wait or slower, and its series here (the labels' text aside), within 16 KiB.
TEST(ProberStore, ASeriesAndItsTallyKeepAFixedSizeWithinTheBudget) {
    EXPECT_LE(sizeof(PingTally) + PingTally::boundedCompactWindow * sizeof(SentProbe) + sizeof(CounterSeries), 16u * 1024);
    ProberStore store;
    store.setTargets({runTarget("a", "192.0.2.1", 9596)}, 1, std::nullopt);
    sendAndAnswer(store, 0, 0, 100'000);
    const ProberFigures figures = store.figures();
    ASSERT_EQ(figures.series.size(), 1u);
    EXPECT_EQ(figures.series[0].counts.roundTrips.count, 100'000u);
    EXPECT_EQ(figures.series[0].counts.roundTrips.perBucket[1], 100'000u);  // 0.2 ms: above 0.1, at or below 0.25
}

// Scrapes read while the loop writes: every reading is whole, and no counter ever goes back.
TEST(ProberStore, ReadingsTakenWhileCountingOnlyGrow) {
    ProberStore store;
    store.setTargets({runTarget("a", "192.0.2.1", 9596), runTarget("b", "192.0.2.2", 9596)}, 1, std::nullopt);
    std::atomic<bool> done = false, reading = false;
    std::thread loop([&] {
        while (!reading) std::this_thread::yield();
        sendAndAnswer(store, 0, 0, 20'000);
        sendAndAnswer(store, 1, 0, 20'000);
        done = true;
    });
    std::uint64_t lastSent = 0, lastReplies = 0;
    int readings = 0;
    for (; readings < 100'000 && !done; ++readings) {
        const ProberFigures figures = store.figures();
        reading = true;
        std::uint64_t sent = 0, replies = 0;
        for (const CounterSeries& series : figures.series) {
            sent += series.counts.sent;
            replies += series.counts.replies;
            ASSERT_EQ(series.counts.roundTrips.count, series.counts.replies);
        }
        ASSERT_GE(sent, lastSent);
        ASSERT_GE(replies, lastReplies);
        ASSERT_LE(replies, sent);
        lastSent = sent, lastReplies = replies;
    }
    loop.join();
    EXPECT_GT(readings, 0);
    EXPECT_EQ(store.figures().series[1].counts.replies, 20'000u);
}

}  // namespace
}  // namespace ramblet
