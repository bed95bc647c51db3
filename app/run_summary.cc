#include "app/run_summary.h"

#include <cinttypes>
#include <cstdio>

#include "services/console.h"

namespace {

// `count` followed by `one` or `many`, as "1 day file" or "3 day files".
std::string counted(std::int64_t count, const char* one, const char* many)
{
    char text[64];
    std::snprintf(text, sizeof text, "%" PRId64 " %s", count, count == 1 ? one : many);
    return text;
}

}  // namespace

std::vector<EmptyDayRun> empty_day_runs(const std::vector<ReportDay>& days)
{
    std::vector<EmptyDayRun> runs;
    bool open = false;
    for (const ReportDay& day : days) {
        const bool empty = day.records.has_value() && *day.records == 0;
        if (!empty) {
            open = false;
            continue;
        }
        // Days of the range follow each other, so the next empty one extends the run.
        if (!open) runs.push_back(EmptyDayRun{day.day, day.day, 0});
        runs.back().last = day.day;
        ++runs.back().days;
        open = true;
    }
    return runs;
}

std::int64_t recovered_records(const RunReport& report, bool unique)
{
    if (!unique) return report.records_written;
    // The sort dropped the repeats, among the lines stored and those the files held before alike:
    // what is left is what the day files hold.
    std::int64_t lines = 0;
    for (const ReportFile& file : report.files)
        if (file.day_file && file.records > 0) lines += file.lines_after_sort.value_or(file.records);
    return lines;
}

std::string recovered_summary(const RunReport& report, bool unique, std::size_t shown_runs)
{
    std::int64_t day_files = 0;
    for (const ReportFile& file : report.files)
        if (file.day_file && file.records > 0) ++day_files;
    std::string text = "Recovered " + counted(recovered_records(report, unique), "record", "records") + " into " +
                       counted(day_files, "day file", "day files") + ".\n";
    const std::vector<EmptyDayRun> runs = empty_day_runs(report.days);
    std::int64_t days_left = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i >= shown_runs) {
            days_left += runs[i].days;
            continue;
        }
        char line[64];
        if (runs[i].first == runs[i].last)
            std::snprintf(line, sizeof line, "%08" PRId32 ": no records\n", runs[i].first);
        else
            std::snprintf(line, sizeof line, "%08" PRId32 " to %08" PRId32 ": no records\n", runs[i].first, runs[i].last);
        text += line;
    }
    if (days_left > 0) text += "... and " + counted(days_left, "more day", "more days") + " without records\n";
    return text;
}

std::string lines_held_before_notice(std::size_t held_before, bool unique)
{
    if (held_before == 0 || unique) return {};
    const std::int64_t count = static_cast<std::int64_t>(held_before);
    // Two lines, each within the 80 columns of a console, which would break one longer line mid-word.
    return counted(count, "day file", "day files") + " held lines before this run, and the lines read again\n"
           "are now in " + (count == 1 ? "it" : "them") + " twice: --unique keeps one copy.\n";
}

void tell_text_run_summary(const RunReport& report, std::size_t held_before, bool unique)
{
    say_on_terminal("%s", recovered_summary(report, unique).c_str());
    const std::string notice = lines_held_before_notice(held_before, unique);
    if (!notice.empty()) say_on_terminal("%s", notice.c_str());
}
