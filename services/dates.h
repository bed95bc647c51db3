// Date arguments and record-line dates: YYYYMMDD text to a date bound.
#pragma once

#include <cstdint>

// Seconds since the epoch of local standard-time midnight starting the day
// written as exactly eight ASCII digits YYYYMMDD (years 2000 to 2030); 0 when invalid.
std::int64_t parse_date(const char* text);

// True when the eight bytes at `digits` are a valid YYYYMMDD date of 2000 to 2030.
bool is_valid_date_text(const char* digits);

// The day written as the eight bytes YYYYMMDD at `digits` as the number YYYYMMDD, which orders days
// as the calendar does, in every time zone; 0 when they are no valid date of 2000 to 2030.
std::int32_t day_number(const char* digits);

// The days from `first` to `last`, both included, each as its number YYYYMMDD.
struct DayRange {
    std::int32_t first = 0;
    std::int32_t last = 0;
};

// The range of the days written as the YYYYMMDD texts `first` and `last`.
DayRange day_range(const char* first, const char* last);
