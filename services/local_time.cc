#include "services/local_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace chrono = std::chrono;

LocalTime local_time_at(std::int64_t seconds)
{
    LocalTime time{seconds, 0};
    std::tm fields{};
    if (!platform::local_calendar(seconds, fields)) return time;
    // The local fields read as if they were UTC, less the moment itself, are the zone's offset then.
    const chrono::sys_days date = chrono::year{fields.tm_year + 1900} / (fields.tm_mon + 1) / fields.tm_mday;
    const chrono::sys_seconds as_utc =
        date + chrono::hours{fields.tm_hour} + chrono::minutes{fields.tm_min} + chrono::seconds{fields.tm_sec};
    time.offset = static_cast<int>(as_utc.time_since_epoch().count() - seconds);
    return time;
}

std::string iso_8601(const LocalTime& time)
{
    // The local time as if it were UTC; floored, so that moments before 1970 fall on their own day.
    const chrono::sys_seconds local{chrono::seconds{time.seconds + time.offset}};
    const chrono::sys_days day = chrono::floor<chrono::days>(local);
    const chrono::year_month_day date{day};
    const chrono::hh_mm_ss<chrono::seconds> clock{local - day};
    const int offset_minutes = (time.offset < 0 ? -time.offset : time.offset) / 60;
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), time.offset < 0 ? '-' : '+', offset_minutes / 60,
                  offset_minutes % 60);
    return text;
}
