// The days of a date range, and which day a record belongs to: on a text card the day its
// date digits name, on a binary card the day whose local standard-time midnights enclose its time.
#pragma once

#include <cstdint>
#include <vector>

#include "services/dates.h"

// The day after the day `day` (YYYYMMDD), as its number YYYYMMDD.
std::int32_t next_day(std::int32_t day);

// Every day of `range` in order, each as its number YYYYMMDD; empty when the range is invalid.
std::vector<std::int32_t> days_of_range(const DayRange& range);

// The first second of each day of `range` by the rule of the date bounds (local standard-time
// midnight), followed by that of the day after the range: one more than the range has days.
std::vector<std::int64_t> day_starts(const DayRange& range);

// The index of the day among `starts` (as day_starts() returns them) whose seconds hold `time`;
// -1 when it lies before the first day or from the day after the range on.
int day_index_at(const std::vector<std::int64_t>& starts, std::int64_t time);

// The day (YYYYMMDD) whose local standard-time midnights enclose the moment `time` (seconds since the
// epoch): the day a binary card's record belongs to by the rule of the date bounds.
std::int32_t standard_day_at(std::int64_t time);

// Seconds since the epoch of the UTC stamp "20YYMMDDhhmmss" at `stamp` (14 bytes, not checked).
std::int64_t stamp_seconds(const char* stamp);
