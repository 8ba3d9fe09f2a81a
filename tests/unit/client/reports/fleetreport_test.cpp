// SPDX-License-Identifier: MIT
// What a run over several targets and flows prints of each: the fping-style line, errors by kind,
// and a target's flows added up.
#include <gtest/gtest.h>

#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>

#include <cerrno>
#include <cmath>

#include "errorkinds.hpp"
#include "fleetreport.hpp"

namespace ramblet {
namespace {

// A tally of `sent` probes of which those in `roundTrips` were answered, each in that many
// nanoseconds, and `errors` errors; the rest lost.
PingTally tallyOf(std::uint64_t sent, const std::vector<std::int64_t>& roundTrips, std::uint64_t errors = 0) {
    // Both the next sequence and the transmitted count are set to `sent`, so the tally reads as if
    // probes 0 to sent-1 went out. The received count is the number of round trips given, so each
    // round trip stands for one answered probe.
    PingTally tally;
    tally.nextSequence = tally.transmitted = sent;
    tally.received = roundTrips.size();
    tally.errors = errors;
    for (const std::int64_t nanos : roundTrips) addRoundTrip(tally.roundTrips, nanos);
    return tally;
}

TEST(FleetReport, EachTargetGetsFpingsLineThenOurFigures) {
    ErrorKindCounts refused;
    refused[ErrorKind::refused] = 4;
    ErrorKindCounts sendRefused;
    sendRefused[ErrorKind::sendRefused] = 3;
    // These are the same five round trips as the first case, so the line differs from it only in
    // the duplicates and late tail. The mean is (51 + 70 + 103 + 60 + 66) µs / 5 = 70 µs, which
    // prints as 0.070.
    PingTally duplicated = tallyOf(5, {51'000, 70'000, 103'000, 60'000, 66'000});
    duplicated.duplicates = 2;
    duplicated.late = 1;
    // Nothing was sent but three sends failed. The loss reads 0/0/0% rather than dividing by zero,
    // and the line ends with the last send error's text instead of "no answer".
    PingTally unsent = tallyOf(0, {}, 3);
    struct Case {
        std::string name;
        PingTally tally;
        ErrorKindCounts errors;
        int lastSendError;
        std::string line;
    };
    // In the last case, 6 sent and 2 received give 4/6 = 66.67% loss. Of its 5 errors, the counts
    // by kind hold only 4.
    const Case cases[] = {
        {"127.0.0.1:9596", tallyOf(5, {51'000, 70'000, 103'000, 60'000, 66'000}), {}, 0,
         "127.0.0.1:9596 : xmt/rcv/%loss = 5/5/0%, min/avg/max = 0.051/0.070/0.103\n"},
        {"[::1]:7", duplicated, {}, 0,
         "[::1]:7 : xmt/rcv/%loss = 5/5/0%, min/avg/max = 0.051/0.070/0.103, duplicates 2, late 1\n"},
        {"10.0.0.3:9596", tallyOf(4, {}), {}, 0, "10.0.0.3:9596 : xmt/rcv/%loss = 4/0/100%, no answer\n"},
        {"10.0.0.4:9596", tallyOf(4, {}, 4), refused, 0,
         "10.0.0.4:9596 : xmt/rcv/%loss = 4/0/100%, errors 4 (refused 4), no answer\n"},
        {"10.0.9.9:9596", unsent, sendRefused, ENETUNREACH,
         "10.0.9.9:9596 : xmt/rcv/%loss = 0/0/0%, errors 3 (send_refused 3), not sent: network is unreachable\n"},
        // Errors the events did not tell apart are "other", so that the kinds add up.
        {"10.0.0.5:9596", tallyOf(6, {1'000'000, 1'000'000}, 5), refused, 0,
         "10.0.0.5:9596 : xmt/rcv/%loss = 6/2/66.67%, min/avg/max = 1.000/1.000/1.000, errors 5 (refused 4, other 1)\n"},
    };
    // The case name is streamed so that a failure shows which target's line was wrong.
    for (const Case& c : cases)
        EXPECT_EQ(targetSummaryLine(c.name, c.tally, c.errors, c.lastSendError), c.line) << c.name;
}

// The third flow has no answers but 2 errors. It adds 4 to transmitted and nothing to received.
TEST(FleetReport, AddingUpFlowsKeepsCountsAndRoundTripFiguresExact) {
    std::vector<FlowResult> flows(3);
    flows[0].tally = tallyOf(4, {1'000'000, 3'000'000});
    flows[1].tally = tallyOf(4, {2'000'000, 2'000'000, 2'000'000, 10'000'000});
    flows[2].tally = tallyOf(4, {}, 2);
    // The first flow's round trips are replaced by what compactRoundTrips() returns and then
    // refilled with the same two values. The sum therefore merges that form with the plain one and
    // must come out the same.
    flows[0].tally.roundTrips = compactRoundTrips();  // as a run over many keeps them
    addRoundTrip(flows[0].tally.roundTrips, 1'000'000);
    addRoundTrip(flows[0].tally.roundTrips, 3'000'000);
    const PingTally sum = addedUp(flows);
    // Transmitted is 4 + 4 + 4 = 12 and received is 2 + 4 + 0 = 6. Lost is 12 - 6 = 6, so the 2
    // errors are not taken from it.
    EXPECT_EQ(sum.transmitted, 12u);
    EXPECT_EQ(sum.received, 6u);
    EXPECT_EQ(sum.errors, 2u);
    EXPECT_EQ(sum.lost(), 6u);
    EXPECT_EQ(sum.roundTrips.samples, 6u);
    EXPECT_EQ(sum.roundTrips.min, 1'000'000);
    EXPECT_EQ(sum.roundTrips.max, 10'000'000);
    // All six round trips add up to 20 ms.
    EXPECT_DOUBLE_EQ(sum.roundTrips.mean, 20'000'000.0 / 6);
    // The population deviation of all six, as if they had been one flow.
    const double mean = 20'000'000.0 / 6;
    // The deviation is computed here by hand over all six values, with a tolerance of a thousandth
    // of a nanosecond.
    double squares = 0;
    for (const double value : {1e6, 3e6, 2e6, 2e6, 2e6, 10e6}) squares += (value - mean) * (value - mean);
    EXPECT_NEAR(roundTripDeviation(sum.roundTrips), std::sqrt(squares / 6), 1e-3);
}

TEST(ErrorKinds, EachErrorHasTheKindAPersonActsOn) {
    struct Case {
        ErrorReport report;
        std::string_view kind;
    };
    // For ICMP origins the kind follows type and code, not the errno in the last place: a
    // parameter problem is "other" despite EPROTO, and ICMPv6 admin-prohibited is "unreachable"
    // despite EACCES. Local errors are sorted by errno alone.
    const Case cases[] = {
        {{ErrorOrigin::icmp, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, ECONNREFUSED}, "refused"},
        {{ErrorOrigin::icmp, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, EHOSTUNREACH}, "unreachable"},
        {{ErrorOrigin::icmp, ICMP_DEST_UNREACH, 13, 0, EHOSTUNREACH}, "unreachable"},  // filtered
        {{ErrorOrigin::icmp, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 1400, EMSGSIZE}, "too_big"},
        {{ErrorOrigin::icmp, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, EHOSTUNREACH}, "ttl_exceeded"},
        {{ErrorOrigin::icmp, ICMP_PARAMETERPROB, 0, 20, EPROTO}, "other"},
        {{ErrorOrigin::icmp6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, 0, ECONNREFUSED}, "refused"},
        {{ErrorOrigin::icmp6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADMIN, 0, EACCES}, "unreachable"},
        {{ErrorOrigin::icmp6, ICMP6_PACKET_TOO_BIG, 0, 1280, EMSGSIZE}, "too_big"},
        {{ErrorOrigin::icmp6, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_TRANSIT, 0, EHOSTUNREACH}, "ttl_exceeded"},
        {{ErrorOrigin::local, 0, 0, 1500, EMSGSIZE}, "too_big"},
        {{ErrorOrigin::local, 0, 0, 0, ECONNREFUSED}, "refused"},
        {{ErrorOrigin::local, 0, 0, 0, EPERM}, "unreachable"},
        {{ErrorOrigin::other, 0, 0, 0, ENOMEM}, "other"},
    };
    // The origin, type and code are converted to int so that they print as numbers.
    for (const Case& c : cases)
        EXPECT_EQ(errorKindName(errorKindOf(c.report)), c.kind)
            << static_cast<int>(c.report.origin) << " " << int{c.report.type} << "/" << int{c.report.code};
}

}  // namespace
}  // namespace ramblet
