#include "services/local_time.h"

#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace {

constexpr std::int64_t day_seconds = 86400;

// Days since 1970-01-01 of the proleptic Gregorian date `year`-`month`-`day` (month 1..12).
std::int64_t days_from_civil(std::int64_t year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The date of `days` since 1970-01-01, the inverse of days_from_civil.
void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

// Floor division, so that moments before 1970 fall on the day they belong to.
std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

}  // namespace

LocalTime local_time_at(std::int64_t seconds)
{
    LocalTime time{seconds, 0};
    std::tm fields{};
    if (!platform::local_calendar(seconds, fields)) return time;
    // The local fields read as if they were UTC, less the moment itself, are the zone's offset then.
    const std::int64_t as_utc = days_from_civil(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday) * day_seconds +
                                fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
    time.offset = static_cast<int>(as_utc - seconds);
    return time;
}

std::string iso_8601(const LocalTime& time)
{
    const std::int64_t local = time.seconds + time.offset;
    const std::int64_t days = floor_div(local, day_seconds);
    const std::int64_t in_day = local - days * day_seconds;
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    civil_from_days(days, year, month, day);
    const int offset_minutes = (time.offset < 0 ? -time.offset : time.offset) / 60;
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", static_cast<long long>(year), month,
                  day, static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60),
                  time.offset < 0 ? '-' : '+', offset_minutes / 60, offset_minutes % 60);
    return text;
}
