#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/run_summary.h"
#include "services/run_report.h"

namespace {

// The days from `first` on, one for each character of `pattern`: '0' a day without records,
// 'x' one with records, '?' one whose count is not known.
std::vector<ReportDay> days_from(std::int32_t first, const std::string& pattern)
{
    std::vector<ReportDay> days;
    std::int32_t day = first;
    for (char c : pattern) {
        ReportDay entry{day, std::int64_t{0}};
        if (c == 'x') entry.records = 5;
        if (c == '?') entry.records.reset();
        days.push_back(entry);
        // Days run across a month's end by the calendar, not by adding one to the number.
        day = day == 20240229 ? 20240301 : day + 1;
    }
    return days;
}

TEST(RunSummary, EmptyDaysFormRunsOfConsecutiveDays)
{
    struct Case {
        const char* name;
        std::int32_t first;
        const char* pattern;
        std::vector<EmptyDayRun> runs;
    };
    const std::vector<Case> cases = {
        {"no days", 20240101, "", {}},
        {"every day has records", 20240101, "xxx", {}},
        {"every day empty", 20240101, "0000", {{20240101, 20240104, 4}}},
        {"a single empty day", 20240101, "x0x", {{20240102, 20240102, 1}}},
        {"runs at both ends", 20240101, "00xx0", {{20240101, 20240102, 2}, {20240105, 20240105, 1}}},
        {"an unknown day splits a run", 20240101, "0?0", {{20240101, 20240101, 1}, {20240103, 20240103, 1}}},
        {"across a month's end", 20240227, "x000x", {{20240228, 20240301, 3}}},
    };
    for (const Case& c : cases) EXPECT_EQ(empty_day_runs(days_from(c.first, c.pattern)), c.runs) << c.name;
}

// A report of a text run: `records` written into the day files named, and the days of `pattern`.
RunReport report_of(std::int64_t records, const std::vector<std::string>& files, std::int32_t first,
                    const std::string& pattern)
{
    RunReport report;
    report.records_written = records;
    for (const std::string& name : files) {
        ReportFile file;
        file.name = name;
        file.day_file = true;
        file.records = 1;
        report.files.push_back(file);
    }
    // A day file this run only sorted, without writing to it, is not one it wrote.
    ReportFile sorted_only;
    sorted_only.name = "20231201.txt";
    sorted_only.day_file = true;
    report.files.push_back(sorted_only);
    report.days = days_from(first, pattern);
    return report;
}

TEST(RunSummary, TellsRecordsDayFilesAndEmptyDays)
{
    EXPECT_EQ(recovered_summary(report_of(120, {"20240101.txt", "20240103.txt"}, 20240101, "x0x00"), false),
              "Recovered 120 records into 2 day files.\n"
              "20240102: no records\n"
              "20240104 to 20240105: no records\n");
    EXPECT_EQ(recovered_summary(report_of(1, {"20240101.txt"}, 20240101, "x"), false),
              "Recovered 1 record into 1 day file.\n");
    EXPECT_EQ(recovered_summary(report_of(0, {}, 20240101, "00"), false),
              "Recovered 0 records into 0 day files.\n"
              "20240101 to 20240102: no records\n");
}

TEST(RunSummary, WithUniqueCountsTheLinesTheDayFilesHoldOnceRepeatsAreDropped)
{
    // Day files this run wrote to: the records it stored in each and the lines each holds once sorted.
    struct File {
        const char* name;
        std::int64_t records;
        std::optional<std::int64_t> lines_after_sort;
    };
    struct Case {
        const char* name;
        std::int64_t records_written;
        std::vector<File> files;
        bool unique;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"without --unique, the records stored", 10, {{"20240101.txt", 6, 4}, {"20240102.txt", 4, 4}}, false, 10},
        {"repeats among the card's lines", 10, {{"20240101.txt", 6, 4}, {"20240102.txt", 4, 3}}, true, 7},
        {"a file that held the same lines before", 5, {{"20240101.txt", 5, 5}}, true, 5},
        {"a file that held other lines before", 5, {{"20240101.txt", 5, 9}}, true, 9},
        {"a file left unsorted counts its records", 5, {{"20240101.txt", 3, 2}, {"20240102.txt", 2, std::nullopt}},
         true, 4},
    };
    for (const Case& c : cases) {
        RunReport report;
        report.records_written = c.records_written;
        for (const File& f : c.files) {
            ReportFile file;
            file.name = f.name;
            file.day_file = true;
            file.records = f.records;
            file.lines_after_sort = f.lines_after_sort;
            report.files.push_back(file);
        }
        // A day file this run only sorted is none of the files it recovered records into.
        ReportFile sorted_only;
        sorted_only.name = "20231201.txt";
        sorted_only.day_file = true;
        sorted_only.lines_after_sort = 50;
        report.files.push_back(sorted_only);
        EXPECT_EQ(recovered_records(report, c.unique), c.expected) << c.name;
        const std::string first_line = recovered_summary(report, c.unique).substr(0, 40);
        EXPECT_EQ(first_line.substr(0, first_line.find(" into")), "Recovered " + std::to_string(c.expected) + " records")
            << c.name;
    }
}

TEST(RunSummary, ShowsAtMostTheFirstRunsAndCountsTheDaysOfTheRest)
{
    // Runs of 1, 2 and 3 days; with two shown, the third counts its 3 days; with one, the rest's 5.
    const RunReport report = report_of(3, {"a.txt"}, 20240101, "0x00x000x");
    EXPECT_EQ(recovered_summary(report, false, 2),
              "Recovered 3 records into 1 day file.\n"
              "20240101: no records\n"
              "20240103 to 20240104: no records\n"
              "... and 3 more days without records\n");
    EXPECT_EQ(recovered_summary(report, false, 1),
              "Recovered 3 records into 1 day file.\n"
              "20240101: no records\n"
              "... and 5 more days without records\n");
    EXPECT_EQ(recovered_summary(report, false, 3), recovered_summary(report, false));
    // Eleven single empty days: ten lines and the one left counted, as a terminal shows them.
    const RunReport many = report_of(11, {"a.txt"}, 20240101, "0x0x0x0x0x0x0x0x0x0x0");
    const std::string text = recovered_summary(many, false);
    EXPECT_EQ(text.substr(text.rfind("20240119")), "20240119: no records\n... and 1 more day without records\n");
}

TEST(RunSummary, NamesUniqueOnlyWhenFilesHeldLinesAndItWasNotGiven)
{
    EXPECT_EQ(lines_held_before_notice(3, false),
              "3 day files held lines before this run, and the lines read again\n"
              "are now in them twice: --unique keeps one copy.\n");
    EXPECT_EQ(lines_held_before_notice(1, false),
              "1 day file held lines before this run, and the lines read again\n"
              "are now in it twice: --unique keeps one copy.\n");
    EXPECT_EQ(lines_held_before_notice(0, false), "");
    EXPECT_EQ(lines_held_before_notice(3, true), "");
}

}  // namespace
