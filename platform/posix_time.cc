// The platform layer on Linux and other POSIX systems: clocks, calendars and waits.
#include "platform/platform.h"

#include <algorithm>
#include <ctime>

#include <time.h>

namespace platform {

namespace {

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
std::int64_t days_since_epoch(int year, int month, int day)
{
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int year_of_era = y - era * 400;
    const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
}

// The offset of local time east of UTC at one moment, and whether daylight saving applies then.
struct LocalOffset {
    long seconds_east = 0;
    bool daylight_saving = false;
};

// The local offset at `seconds` since the epoch; UTC without saving when the system cannot tell.
LocalOffset local_offset_at(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (::localtime_r(&t, &fields) == nullptr) return {};
    return {fields.tm_gmtoff, fields.tm_isdst > 0};
}

}  // namespace

// The standard time of a zone is the smaller of its two offsets: daylight saving always
// moves clocks forward, as Windows sees every zone. Some zones are described the other way
// round (Irish summer time as the standard, winter as a negative saving), so the saving flag
// alone does not tell. The offsets of the months around the day, taken where the saving flag
// differs from the day's own, give the other half of the zone's year.
std::int64_t local_standard_midnight(int year, int month, int day)
{
    constexpr std::int64_t day_seconds = 86400;
    constexpr std::int64_t month_seconds = 30 * day_seconds;
    const std::int64_t utc_midnight = days_since_epoch(year, month, day) * day_seconds;
    const std::int64_t noon = utc_midnight + day_seconds / 2;
    const LocalOffset here = local_offset_at(noon);
    long standard = here.seconds_east;
    for (int months = -6; months <= 6; ++months) {
        const LocalOffset there = local_offset_at(noon + months * month_seconds);
        // Only a change of saving counts, not a zone's move to another standard time.
        if (there.daylight_saving != here.daylight_saving) standard = std::min(standard, there.seconds_east);
    }
    return utc_midnight - standard;
}

bool utc_calendar(std::int64_t seconds, std::tm& fields)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    return ::gmtime_r(&t, &fields) != nullptr;
}

namespace {

// The wall clock of the system.
class SystemClock final : public Clock {
public:
    std::int64_t now() override { return static_cast<std::int64_t>(std::time(nullptr)); }
};

}  // namespace

Clock& system_clock()
{
    static SystemClock clock;
    return clock;
}

namespace {

// A clock in whole seconds that never goes back.
class SteadyClock final : public Clock {
public:
    std::int64_t now() override
    {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<std::int64_t>(t.tv_sec);
    }
};

}  // namespace

Clock& steady_clock()
{
    static SteadyClock clock;
    return clock;
}

namespace {

// A clock in milliseconds that never goes back.
class SteadyMillisecondClock final : public Clock {
public:
    std::int64_t now() override
    {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }
};

}  // namespace

Clock& steady_millisecond_clock()
{
    static SteadyMillisecondClock clock;
    return clock;
}

bool local_calendar(std::int64_t seconds, std::tm& fields)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    return ::localtime_r(&t, &fields) != nullptr;
}

void wait_milliseconds(int milliseconds)
{
    struct timespec wait {};
    wait.tv_sec = milliseconds / 1000;
    wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    ::nanosleep(&wait, nullptr);
}

}  // namespace platform
