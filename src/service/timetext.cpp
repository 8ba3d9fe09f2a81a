// SPDX-License-Identifier: MIT
#include "timetext.hpp"

#include <cstdio>
#include <cstdlib>

namespace ramblet {

namespace {

std::tm localCalendar(std::time_t when) {
    std::tm calendar{};
    ::localtime_r(&when, &calendar);
    return calendar;
}

}  // namespace

std::string logTimestamp(std::time_t when) {
    const std::tm t = localCalendar(when);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0; the trailing space parts the stamp from the
    // message that follows.
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string rfc3339(std::int64_t unixSeconds) {
    const std::tm t = localCalendar(static_cast<std::time_t>(unixSeconds));
    char text[80];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900,
                                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string out(text, static_cast<std::size_t>(length));
    // tm_gmtoff is seconds east of UTC: 19800 gives 330 minutes, printed "+05:30"; -12600 gives
    // -210, printed "-03:30", the sign taken apart and labs used for both fields.
    const long offsetMinutes = t.tm_gmtoff / 60;
    // A zero offset, as in UTC itself, takes the short form Z.
    if (offsetMinutes == 0) return out + "Z";
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offsetMinutes < 0 ? '-' : '+', std::labs(offsetMinutes) / 60,
                  std::labs(offsetMinutes) % 60);
    return out + text;
}

}  // namespace ramblet
