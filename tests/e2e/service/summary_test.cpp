// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "harness.hpp"

namespace ramblet::test {
namespace {

// The real reporter's first line, after its real minute.
TEST(Summary, TheFirstLineAfterAMinuteCountsEveryDatagramAndItsTime) {
    SpawnOptions options;
    options.env = {"TZ=Asia/Kolkata"};
    Service service = startService({"-debug"}, options);
    ASSERT_TRUE(service.process->waitForLine("Debug logging enabled"));
    UdpClient client(AF_INET);
    for (const std::size_t size : {0, 100, 1400, 7}) {
        client.sendTo(loopback4(service.port), std::string(size, 's'));
        ASSERT_TRUE(client.receive());
    }
    const std::time_t sent = std::time(nullptr);

    const auto line = service.process->waitForLine("Statistics summary", 75s);
    ASSERT_TRUE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[DEBUG\] Statistics summary - )"
                                                      R"(Total packets: 4, Total bytes: 1507, Last activity: )"
                                                      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\+05:30)")))
        << *line;
    // The last activity is the local time of the sends, give or take a second.
    std::tm local{};
    ASSERT_TRUE(::strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &local));
    const std::time_t shown = ::timegm(&local) - (5 * 3600 + 30 * 60);
    EXPECT_LE(std::abs(static_cast<long>(shown - sent)), 1L);
}

}  // namespace
}  // namespace ramblet::test
