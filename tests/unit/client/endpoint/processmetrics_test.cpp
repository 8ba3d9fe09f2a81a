// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <fcntl.h>
#include <time.h>

#include <string>
#include <vector>

#include "fd.hpp"
#include "processmetrics.hpp"

namespace ramblet {
namespace {

// Fields 14 and 15 (CPU ticks), 22 (start), 23 (virtual bytes) and 24 (resident pages), after a
// command name that holds spaces and parentheses of its own.
TEST(ProcStat, ReadsTheFieldsAfterAnyName) {
    // The line after "4242 (name)": field 3 is S, so 250 and 125 fall on fields 14 and 15, 98765
    // on 22, 123456789 on 23 and 4321 on 24. Field 25 holds the largest 64-bit value, which must
    // not trip the parser.
    const std::string rest = " S 1 2 3 0 -1 4194560 100 0 0 0 250 125 0 0 20 0 3 0 98765 123456789 4321 18446744073709551615 1 2 3\n";
    // Names hold ')' of their own, and "(x) S 9 9 9)" mimics fields. Only a split at the last ')'
    // still finds 250 and the rest where they belong.
    for (const std::string name : {"(ramblet-ping)", "(a b) c)", "()", "(x) S 9 9 9)"}) {
        const auto stat = parseProcStat("4242 " + name + rest);
        ASSERT_TRUE(stat.has_value()) << name;
        EXPECT_EQ(stat->userTicks, 250u) << name;
        EXPECT_EQ(stat->systemTicks, 125u) << name;
        EXPECT_EQ(stat->startTicks, 98765u) << name;
        EXPECT_EQ(stat->virtualBytes, 123456789u) << name;
        EXPECT_EQ(stat->residentPages, 4321u) << name;
    }
    // Refused inputs: empty, a name without parentheses, too few fields, a line cut at 40
    // characters, and a non-numeric field 14.
    for (const std::string& bad : std::vector<std::string>{"", "4242 ramblet-ping S 1", "4242 (x) S 1 2 3", "4242 (x)" + rest.substr(0, 40),
                                  "4242 (x) S 1 2 3 0 -1 4194560 100 0 0 0 x 125 0 0 20 0 3 0 98765 123456789 4321"})
        EXPECT_FALSE(parseProcStat(bad).has_value()) << bad;
}

// This process's own figures, as they move: descriptors opened show, and time goes forward.
TEST(ProcessFigures, AreThisProcesssOwn) {
    const auto before = readProcessFigures();
    ASSERT_TRUE(before.has_value());
    std::vector<UniqueFd> opened;
    // UniqueFd keeps all five descriptors open until the test ends, so the second reading counts
    // exactly five more.
    for (int i = 0; i < 5; ++i) opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const auto after = readProcessFigures();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->openFds, before->openFds + 5);
    EXPECT_GE(after->cpuSeconds, before->cpuSeconds);
    EXPECT_GT(after->residentBytes, 0u);
    EXPECT_GE(after->virtualBytes, after->residentBytes);
    // The limit must exceed the count, or nothing more could be opened.
    EXPECT_GT(after->maxFds, after->openFds);
    // Start time is checked against the wall clock. The extra second allows for rounding, and the
    // one-day window only rejects far-off values.
    const double now = static_cast<double>(::time(nullptr));
    EXPECT_LE(after->startTimeSeconds, now + 1) << "started before now";
    EXPECT_GT(after->startTimeSeconds, now - 24 * 3600) << "this test started today";
}

TEST(ProcessFigures, AreWrittenAsPrometheusNamesThem) {
    // The figures appear in the text in the order given here: CPU, resident, virtual, open, max,
    // start.
    const std::string text = processMetricsText({1.5, 4096, 8192, 7, 1024, 1797306875.25});
    // Each metric has HELP and TYPE lines, then its bare value with no timestamp, printed as short
    // as it reads (1.5, not 1.500000).
    EXPECT_EQ(text,
              "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
              "# TYPE process_cpu_seconds_total counter\n"
              "process_cpu_seconds_total 1.5\n"
              "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
              "# TYPE process_resident_memory_bytes gauge\n"
              "process_resident_memory_bytes 4096\n"
              "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
              "# TYPE process_virtual_memory_bytes gauge\n"
              "process_virtual_memory_bytes 8192\n"
              "# HELP process_open_fds Number of open file descriptors.\n"
              "# TYPE process_open_fds gauge\n"
              "process_open_fds 7\n"
              "# HELP process_max_fds Maximum number of open file descriptors.\n"
              "# TYPE process_max_fds gauge\n"
              "process_max_fds 1024\n"
              "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
              "# TYPE process_start_time_seconds gauge\n"
              "process_start_time_seconds 1797306875.25\n");
}

}  // namespace
}  // namespace ramblet
