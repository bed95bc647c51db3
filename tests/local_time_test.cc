// Moments written as local time with the zone's offset, as the report gives when a run started and finished.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "services/local_time.h"
#include "tests/test_support.h"

namespace {

struct IsoCase {
    LocalTime time;
    const char* text;
};

TEST(LocalTimeIso, WritesTheLocalTimeAndItsOffset)
{
    const std::vector<IsoCase> cases = {
        {{0, 0}, "1970-01-01T00:00:00+00:00"},
        {{1797080587, 3600}, "2026-12-12T14:03:07+01:00"},
        {{1709251199, -12600}, "2024-02-29T20:29:59-03:30"},
        {{1709247600, 20700}, "2024-03-01T04:45:00+05:45"},   // the next day in the zone
        {{951782400, 0}, "2000-02-29T00:00:00+00:00"},
        {{-1, 0}, "1969-12-31T23:59:59+00:00"},
        {{4102444800 - 1, -36000}, "2099-12-31T13:59:59-10:00"},
    };
    for (const IsoCase& c : cases) EXPECT_EQ(iso_8601(c.time), c.text) << c.time.seconds << " " << c.time.offset;
}

// The offset found for a moment gives back the system's own local calendar at that moment.
TEST(LocalTimeIso, AgreesWithTheSystemsLocalCalendar)
{
    const TimeZone zone("XYZ-5:45");
    for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{951782400}, std::int64_t{1797080587}}) {
        const LocalTime time = local_time_at(seconds);
        EXPECT_EQ(time.seconds, seconds);
        EXPECT_EQ(time.offset % 60, 0);
        std::tm fields{};
        ASSERT_TRUE(platform::local_calendar(seconds, fields));
        char expected[80];
        std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02d", fields.tm_year + 1900,
                      fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
        EXPECT_EQ(iso_8601(time).substr(0, 19), expected) << seconds;
#ifndef _WIN32
        EXPECT_EQ(time.offset, 5 * 3600 + 45 * 60) << seconds;
#endif
    }
}

}  // namespace
