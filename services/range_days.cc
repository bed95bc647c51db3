/*
 * Converts day numbers of the form YYYYMMDD to calendar dates and back through std::chrono, so
 * that stepping a day crosses month and year ends. It lists a range's days and their local
 * standard-time midnights from the platform, one midnight more than there are days, as the sorted
 * bounds that day_index_at searches. standard_day_at guesses the UTC day and moves it by at most
 * one day against those midnights.
 */
#include "services/range_days.h"

#include <algorithm>
#include <chrono>

#include "platform/platform.h"

namespace {

// Reads `count` ASCII digits as a decimal number, unchecked: "0412" gives 412.
int digits_at(const char* p, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i) value = value * 10 + (p[i] - '0');
    return value;
}

// Splits by division: 20240229 gives year 2024, month 2, day 29.
std::chrono::year_month_day calendar_day(std::int32_t day)
{
    return std::chrono::year_month_day{std::chrono::year{day / 10000}, std::chrono::month{unsigned(day / 100 % 100)},
                                       std::chrono::day{unsigned(day % 100)}};
}

std::int32_t day_of(const std::chrono::year_month_day& date)
{
    return int(date.year()) * 10000 + int(unsigned(date.month())) * 100 + int(unsigned(date.day()));
}

}  // namespace

// Adding through sys_days rolls the month and year over: 20231231 gives 20240101.
std::int32_t next_day(std::int32_t day)
{
    return day_of(std::chrono::year_month_day{std::chrono::sys_days{calendar_day(day)} + std::chrono::days{1}});
}

std::vector<std::int32_t> days_of_range(const DayRange& range)
{
    std::vector<std::int32_t> days;
    // A zero bound yields no days; so does a first day after the last, since the loop never runs.
    if (range.first == 0 || range.last == 0) return days;
    for (std::int32_t day = range.first; day <= range.last; day = next_day(day)) days.push_back(day);
    return days;
}

std::vector<std::int64_t> day_starts(const DayRange& range)
{
    std::vector<std::int64_t> starts;
    for (const std::int32_t day : days_of_range(range))
        starts.push_back(platform::local_standard_midnight(day / 10000, day / 100 % 100, day % 100));
    if (starts.empty()) return starts;
    // The closing bound gives the last day an end like the others.
    const std::int32_t after = next_day(range.last);
    starts.push_back(platform::local_standard_midnight(after / 10000, after / 100 % 100, after % 100));
    return starts;
}

int day_index_at(const std::vector<std::int64_t>& starts, std::int64_t time)
{
    // With starts {100, 200, 300} and time 250, upper_bound lands on index 2, so day 1.
    if (starts.empty() || time < starts.front() || time >= starts.back()) return -1;
    // The last start not after `time`.
    return static_cast<int>(std::upper_bound(starts.begin(), starts.end(), time) - starts.begin()) - 1;
}

std::int32_t standard_day_at(std::int64_t time)
{
    constexpr std::int64_t day_seconds = 86400;
    // The UTC day first: a zone's standard time lies less than a day from UTC, so the local day is that one
    // or a neighbour, whichever of their midnights enclose the moment.
    const std::int64_t utc_days = (time >= 0 ? time : time - (day_seconds - 1)) / day_seconds;
    std::int32_t day = day_of(std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{utc_days}}});
    const auto midnight_of = [](std::int32_t d) {
        return platform::local_standard_midnight(d / 10000, d / 100 % 100, d % 100);
    };
    if (time < midnight_of(day)) {
        day = day_of(std::chrono::year_month_day{std::chrono::sys_days{calendar_day(day)} - std::chrono::days{1}});
    } else if (const std::int32_t after = next_day(day); time >= midnight_of(after)) {
        day = after;
    }
    return day;
}

std::int64_t stamp_seconds(const char* stamp)
{
    const std::chrono::year_month_day date{std::chrono::year{digits_at(stamp, 4)},
                                           std::chrono::month{unsigned(digits_at(stamp + 4, 2))},
                                           std::chrono::day{unsigned(digits_at(stamp + 6, 2))}};
    const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    // Leap seconds are not counted; hhmmss 010203 adds 3723 seconds.
    return days * 86400 + digits_at(stamp + 8, 2) * 3600 + digits_at(stamp + 10, 2) * 60 + digits_at(stamp + 12, 2);
}
