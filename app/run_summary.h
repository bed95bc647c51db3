// What a text run tells a terminal at its end: what it recovered, the days of the range left
// without a record, and day files it appended to that held lines before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "services/run_report.h"

// A run of consecutive days of the range without a record, from `first` to `last` (YYYYMMDD).
struct EmptyDayRun {
    std::int32_t first = 0;
    std::int32_t last = 0;
    std::int64_t days = 0;  // how many days it holds
    bool operator==(const EmptyDayRun&) const = default;
};

// The runs of consecutive days among `days` (in order, as note_range_days() fills them) whose
// count of records is known to be 0; a day whose count is not known ends a run and starts none.
std::vector<EmptyDayRun> empty_day_runs(const std::vector<ReportDay>& days);

// The records a text run recovered: those it stored, or with `unique` (repeats dropped by the sort) the
// lines that the day files it wrote to hold once sorted.
std::int64_t recovered_records(const RunReport& report, bool unique);

// The lines that close a text run on a terminal: the records recovered (as recovered_records() counts
// them with `unique`) and the day files written, then at most `shown_runs` lines of days without
// records and one that counts the days of the rest.
std::string recovered_summary(const RunReport& report, bool unique, std::size_t shown_runs = 10);

// The line that tells that `held_before` day files held lines before this run, and that --unique
// keeps one copy of the lines read again; empty when there were none, or when `unique` was given.
std::string lines_held_before_notice(std::size_t held_before, bool unique);

// Prints recovered_summary() and lines_held_before_notice() on a terminal; nothing elsewhere.
void tell_text_run_summary(const RunReport& report, std::size_t held_before, bool unique);
