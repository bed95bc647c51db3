// Moments of the wall clock as local time with its offset from UTC, written as ISO 8601.
#pragma once

#include <cstdint>
#include <string>

// A moment and the local time zone's offset from UTC at that moment.
struct LocalTime {
    std::int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
    int offset = 0;            // seconds east of UTC, daylight saving included
};

// Returns `seconds` with the offset of the local time zone at that moment (0 when it cannot be converted).
LocalTime local_time_at(std::int64_t seconds);

// Returns "YYYY-MM-DDThh:mm:ss+hh:mm": the local time of `time` and its offset ("+00:00" for UTC).
std::string iso_8601(const LocalTime& time);
