// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "timetext.hpp"

namespace ramblet {
namespace {

// Sets the process's zone for one test and puts it back afterwards.
class LocalZone {
public:
    // Keeps any current TZ before overriding it; tzset makes the C library reread TZ, without
    // which local-time conversions would keep the old zone.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Restores the saved value, or unsets TZ when there was none, and calls tzset again so later
    // tests see the process's own zone.
    ~LocalZone() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(TimeText, LogStampShowsTheLocalClockOfTheZone) {
    const std::time_t instant = 1'767'225'599;  // 2025-12-31 23:59:59 UTC
    {
        const LocalZone zone("UTC");
        EXPECT_EQ(logTimestamp(instant), "2025/12/31 23:59:59 ");
        EXPECT_EQ(logTimestamp(instant + 1), "2026/01/01 00:00:00 ");  // just after midnight: the new date
    }
    const LocalZone zone("Asia/Kolkata");
    // At +05:30 the same instant reads 23:59:59 plus 5 h 30 min, which rolls past midnight into
    // the next day.
    EXPECT_EQ(logTimestamp(instant), "2026/01/01 05:29:59 ");
}

// A zero offset prints as Z and others as a signed hours:minutes offset; the two Berlin instants,
// one second apart, straddle the change, so the local clock skips an hour.
TEST(TimeText, Rfc3339CarriesTheZoneOffset) {
    struct Case {
        const char* zone;
        std::int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {"UTC", 0, "1970-01-01T00:00:00Z"},
        {"Asia/Kolkata", 1'767'225'599, "2026-01-01T05:29:59+05:30"},
        {"America/St_Johns", 1'767'225'599, "2025-12-31T20:29:59-03:30"},
        // Berlin moved from +01:00 to +02:00 at 2026-03-29 01:00 UTC.
        {"Europe/Berlin", 1'774'745'999, "2026-03-29T01:59:59+01:00"},
        {"Europe/Berlin", 1'774'746'000, "2026-03-29T03:00:00+02:00"},
    };
    for (const Case& c : cases) {
        const LocalZone zone(c.zone);
        EXPECT_EQ(rfc3339(c.seconds), c.text) << c.zone;
    }
    EXPECT_STREQ(zeroTimeText, "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace ramblet
