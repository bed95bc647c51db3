// The page of a run and the days of the range: which day a record counts to on either kind of
// card, at the range's edges and across a change of daylight saving time; how long ranges are
// grouped; the card map's cells; and the page's refusals, as those of the report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "app/run.h"
#include "binarycard/sector_scan.h"
#include "binarycard/upload_writer.h"
#include "services/crc16.h"
#include "services/range_days.h"
#include "services/run_page.h"
#include "services/run_report.h"
#include "tests/test_support.h"

namespace {

using Json = nlohmann::ordered_json;

// A US zone that both systems know by this name: standard time UTC-8, daylight saving from
// 10 March 2024 02:00 to 3 November 2024 02:00.
constexpr const char* us_pacific = "PST8PDT";

// Seconds of the UTC time 2024-03-DD hh:mm:ss.
std::int64_t march_2024(int day, int hour, int minute = 0, int second = 0)
{
    // Day 1 at hour 0 gives the base itself; march_2024(10, 8) adds 9 days and 8 hours, 777600 +
    // 28800 = 806400 seconds.
    return 1709251200 + (day - 1) * 86400 + hour * 3600 + minute * 60 + second;
}

// A record line of a text card for the stamp digits after "20", with a correct checksum.
std::string text_line(const std::string& stamp12)
{
    // The eight bytes match the hexadecimal digits that text_line writes after the fixed field, so
    // the checksum covers the line's own payload.
    const std::uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const unsigned crc = crc16_modbus(payload, 8);
    char tail[8];
    // The checksum goes low byte first, each byte as two upper-case hex digits. The four digits
    // and the terminator fit the 8-byte buffer.
    std::snprintf(tail, sizeof tail, "%02X%02X", crc & 0xFF, crc >> 8);
    // The twelve digits after "20" complete a 14-digit stamp, followed by a fixed hexadecimal
    // field, the payload, the checksum and CR LF.
    return "20" + stamp12 + "0A0102030405060708" + tail + "\r\n";
}

std::string run(std::vector<const char*> args, int& code)
{
    // `args` is taken by value, so inserting the program name as argv[0] leaves the caller's list
    // as it was. The console output is returned and the exit status goes to `code`.
    args.insert(args.begin(), "RecoverQelSD");
    capture_output();
    code = run_program(static_cast<int>(args.size()), args.data());
    return captured_output();
}

// Every run prints this first, refusals included, so an expected console is this text followed by
// the message.
const std::string banner = "RecoverQelSD V1.01 - recovers logged records from data logger SD cards\n\n";

struct DayIndexCase {
    const char* what;
    std::int64_t time;
    int index;  // -1: outside the range's days
};

TEST(RangeDays, ABinaryRecordCountsToTheDayWhoseStandardMidnightsEncloseIt)
{
    const TimeZone zone(us_pacific);
    if (midnight("20240310") != march_2024(10, 8)) GTEST_SKIP() << "no US Pacific time here";
    // Three days give four bounds, the last being the end of the range. Each bound lies at 08:00
    // UTC, standard-time midnight, even on the 11th, whose wall-clock midnight in daylight saving
    // time (UTC-7) is 07:00 UTC.
    const std::vector<std::int64_t> starts = day_starts(day_range("20240309", "20240311"));
    ASSERT_EQ(starts, (std::vector<std::int64_t>{march_2024(9, 8), march_2024(10, 8), march_2024(11, 8),
                                                 march_2024(12, 8)}));
    const DayIndexCase cases[] = {
        {"the last second before the start date", march_2024(9, 7, 59, 59), -1},
        {"the start date's first second", march_2024(9, 8), 0},
        {"the start date's last second", march_2024(10, 7, 59, 59), 0},
        // 00:30 of 11 March by the clock on the wall, which shows daylight saving time; the range counts in standard time.
        {"half an hour after midnight of the 11th in daylight saving time", march_2024(11, 7, 30), 1},
        {"the end date's first second, the range's end bound", march_2024(11, 8), 2},
        {"the end date's last second", march_2024(12, 7, 59, 59), 2},
        {"the day after the range", march_2024(12, 8), -1},
    };
    // A time gets index i when starts[i] <= time < starts[i + 1]. So the 10th at 07:59:59 is still
    // day 0, and the end bound itself opens day 2.
    for (const DayIndexCase& c : cases) EXPECT_EQ(day_index_at(starts, c.time), c.index) << c.what;
    // With no bounds, every time lies outside.
    EXPECT_EQ(day_index_at({}, march_2024(10, 8)), -1);
}

TEST(RangeDays, DaysOfARangeCrossMonthsYearsAndLeapDays)
{
    // Both ends are included, across a year end and across the 29th of February, which exists in
    // 2024 only.
    EXPECT_EQ(days_of_range(day_range("20231230", "20240102")),
              (std::vector<std::int32_t>{20231230, 20231231, 20240101, 20240102}));
    EXPECT_EQ(days_of_range(day_range("20240228", "20240301")),
              (std::vector<std::int32_t>{20240228, 20240229, 20240301}));
    EXPECT_EQ(days_of_range(day_range("20230228", "20230301")), (std::vector<std::int32_t>{20230228, 20230301}));
    EXPECT_EQ(days_of_range(day_range("20240301", "20240301")), std::vector<std::int32_t>{20240301});
    EXPECT_EQ(next_day(20301231), 20310101);
    // The 14-digit stamp gives the same seconds as march_2024 does for the same digits.
    EXPECT_EQ(stamp_seconds("20240311073000"), march_2024(11, 7, 30));
}

// A binary card scanned with the report kept: each record stored counts to its day by the range's rule,
// which in the days after the change to daylight saving time still starts at standard-time midnight.
TEST(RangeDays, BinaryCardDaysAtTheRangesEdgesAndAcrossDaylightSaving)
{
    const TimeZone zone(us_pacific);
    // If the 10th's midnight is not 08:00 UTC, the zone is not known here, so the test is skipped
    // rather than failed.
    if (midnight("20240310") != march_2024(10, 8)) GTEST_SKIP() << "no US Pacific time here";
    const std::vector<std::int64_t> times = {
        march_2024(9, 7, 59, 59),  // before the range: not stored
        march_2024(9, 8),          // the start date's first second
        march_2024(10, 7, 59, 59), // the start date's last second
        march_2024(11, 7, 30),     // the 10th in standard time, the 11th on the wall clock
        march_2024(11, 8),         // the end bound
        march_2024(11, 8, 0, 1),   // after the end bound: not stored
    };
    std::vector<Bytes> records;
    for (const std::int64_t t : times) records.push_back(record(static_cast<std::uint32_t>(t), 8));
    // The first sector holds all six records and the second repeats the start date's first second.
    // Day 0 thus gets three records (two from the first sector, one repeated), the 07:30 record
    // goes to the 10th, and the end bound goes to the 11th: five stored.
    MemoryVolume volume(card_with({sector_with(records), sector_with({record(static_cast<std::uint32_t>(times[1]), 8)})}));
    TempDir dir;
    FixedClock clock(1717000000);
    UploadWriter writer = make_upload_writer("AB12", dir.path(), clock);
    RunReport report;
    writer.report = &report;
    const DayRange range = day_range("20240309", "20240311");
    // Day counts are started before the scan and completed after it by note_range_days. Its flag
    // is true here and false for the text day files below.
    start_day_counts(report, range);
    ScriptedKeys keys;
    capture_output();
    // The scan's upper bound is the end date's own midnight. A record at exactly that time is
    // stored, one second later it is not.
    EXPECT_EQ(scan_binary_card(volume, midnight("20240309"), midnight("20240311"), keys, writer, {}, &report), 0);
    // Ends the capture; the scan's console output is not checked.
    captured_output();
    note_range_days(report, range, true);
    ASSERT_EQ(report.days.size(), 3u);
    EXPECT_EQ(report.days[0].day, 20240309);
    EXPECT_EQ(report.days[0].records, 3);
    EXPECT_EQ(report.days[1].day, 20240310);
    EXPECT_EQ(report.days[1].records, 1);
    EXPECT_EQ(report.days[2].day, 20240311);
    EXPECT_EQ(report.days[2].records, 1);
    // Where the records lie: the first two sectors of the logging data.
    std::int64_t placed = 0;
    for (std::size_t i = 0; i < report.record_places.size(); ++i) {
        if (report.record_places[i] == 0) continue;
        placed += report.record_places[i];
        // Each slot of record_places covers 2^place_shift bytes. Every slot holding records must
        // overlap 0x20000..0x20400, the first two 512-byte sectors from where the scan began.
        const std::uint64_t at = static_cast<std::uint64_t>(i) << report.place_shift;
        EXPECT_GE(at + (std::uint64_t{1} << report.place_shift), 0x20000u);
        EXPECT_LT(at, 0x20000u + 1024);
    }
    // One place per stored record, the repeated one included, matching the five counted days.
    EXPECT_EQ(placed, 5);
    EXPECT_EQ(report.scan_start, 0x20000u);
}

// A text card run whole: a day's records are its day file's lines after the sort, those of an
// earlier run included; a line counts to the day its digits name, in any time zone.
TEST(RangeDays, TextCardDaysAtTheRangesEdgesAndAcrossDaylightSaving)
{
    const TimeZone zone(us_pacific);
    TempDir dir;
    // In the zone, 02:30 on the 10th falls in the skipped hour of the change, yet it counts to the
    // 10th by its digits. Counts: the 9th 1, the 10th 2, the 11th 1 from the card plus 2 from the
    // earlier file, the 8th and the 14th outside.
    dir.write("card.img", text_line("240308235959") + text_line("240309000000") + text_line("240310023000") +
                              text_line("240310235959") + text_line("240311000000") + text_line("240314000000"));
    // Left by an earlier run: counted with the day's lines once sorted.
    dir.write("20240311.txt", text_line("240311120000") + text_line("240311060000"));
    const std::string card = dir.path() + "/card.img";
    const std::string report = dir.path() + "/r.json";
    int code = 1;
    run({"-C", dir.path().c_str(), card.c_str(), "20240309", "20240313", "--report", report.c_str()}, code);
    EXPECT_EQ(code, 0);
    const Json json = Json::parse(dir.read("r.json"));
    // Days inside the range without a record are listed with 0. The 14th, past the end date, is
    // not listed.
    EXPECT_EQ(json["days"], Json::parse(R"([{"date":"2024-03-09","records":1},{"date":"2024-03-10","records":2},
                                            {"date":"2024-03-11","records":3},{"date":"2024-03-12","records":0},
                                            {"date":"2024-03-13","records":0}])"));
}

TEST(RangeDays, ATextDayFileLeftUnsortedHasNoCount)
{
    RunReport report;
    // The fourth field is the file's count. An empty one leaves its day without a count rather
    // than a guessed one, a day without a file counts 0, and the file of the 5th lies outside the
    // range and is ignored.
    report.files = {{"20240302.txt", 4, true, std::nullopt}, {"20240303.txt", 2, true, 7}, {"20240305.txt", 1, true, 1}};
    note_range_days(report, day_range("20240301", "20240304"), false);
    ASSERT_EQ(report.days.size(), 4u);
    EXPECT_EQ(report.days[0].records, 0);
    EXPECT_FALSE(report.days[1].records.has_value());
    EXPECT_EQ(report.days[2].records, 7);
    EXPECT_EQ(report.days[3].records, 0);
}

// The days of `first` to `last`, each with the records `records` gives it by its position.
std::vector<ReportDay> range_days(const char* first, const char* last, std::int64_t (*records)(std::size_t))
{
    std::vector<ReportDay> days;
    const std::vector<std::int32_t> numbers = days_of_range(day_range(first, last));
    // `records(i)` fills each day's count by its position from the range's first day.
    for (std::size_t i = 0; i < numbers.size(); ++i) days.push_back(ReportDay{numbers[i], records(i)});
    return days;
}

TEST(DayBuckets, LongRangesAreGroupedWithTheirEmptyDaysStillCounted)
{
    // Up to 62 days go by day, 63 to 700 by week, and 701 and over by month.
    EXPECT_EQ(bucket_size_for(1), BucketSize::day);
    EXPECT_EQ(bucket_size_for(62), BucketSize::day);
    EXPECT_EQ(bucket_size_for(63), BucketSize::week);
    EXPECT_EQ(bucket_size_for(700), BucketSize::week);
    EXPECT_EQ(bucket_size_for(701), BucketSize::month);

    // Every third day empty, the others one record each.
    const auto every_third_empty = [](std::size_t i) -> std::int64_t { return i % 3 == 0 ? 0 : 1; };
    const std::vector<ReportDay> ten = range_days("20240227", "20240307", every_third_empty);
    // Weeks run seven days from the range's first day, the last cut short by the range's end.
    // Empty positions 0, 3 and 6 fall in the first week (3 empty, 4 records), position 9 in the
    // second (1 empty, 2 records).
    const std::vector<DayBucket> weeks = bucket_days(ten, BucketSize::week);
    ASSERT_EQ(weeks.size(), 2u);
    EXPECT_EQ(weeks[0].first, 20240227);
    EXPECT_EQ(weeks[0].last, 20240304);
    EXPECT_EQ(weeks[0].records, 4);
    EXPECT_EQ(weeks[0].empty_days, 3);
    EXPECT_EQ(weeks[1].first, 20240305);
    EXPECT_EQ(weeks[1].last, 20240307);
    EXPECT_EQ(weeks[1].records, 2);
    EXPECT_EQ(weeks[1].empty_days, 1);

    // Months follow the calendar. Positions 0..2 fall in February (1 empty, 2 records), and 3..9
    // in March (3 empty, 4 records).
    const std::vector<DayBucket> months = bucket_days(ten, BucketSize::month);
    ASSERT_EQ(months.size(), 2u);
    EXPECT_EQ(months[0].first, 20240227);
    EXPECT_EQ(months[0].last, 20240229);
    EXPECT_EQ(months[0].records, 2);
    EXPECT_EQ(months[0].empty_days, 1);
    EXPECT_EQ(months[1].records, 4);
    EXPECT_EQ(months[1].empty_days, 3);

    const std::vector<DayBucket> days = bucket_days(ten, BucketSize::day);
    ASSERT_EQ(days.size(), 10u);
    // In day buckets, a day with no records is one empty day.
    EXPECT_EQ(days[3].empty_days, 1);
    EXPECT_EQ(days[4].empty_days, 0);

    // Thirty years by month: no day lost, none counted twice.
    const std::vector<ReportDay> years = range_days("20000101", "20301231", every_third_empty);
    const std::vector<DayBucket> by_month = bucket_days(years, bucket_size_for(years.size()));
    EXPECT_EQ(by_month.size(), 31u * 12);
    std::int64_t records = 0, empty = 0;
    for (const DayBucket& bucket : by_month) {
        records += bucket.records;
        empty += bucket.empty_days;
    }
    EXPECT_EQ(empty, static_cast<std::int64_t>((years.size() + 2) / 3));
    // Empty days plus one-record days add up to all days only if each day lies in exactly one
    // bucket.
    EXPECT_EQ(records + empty, static_cast<std::int64_t>(years.size()));
}

struct WordsCase {
    std::vector<std::int32_t> days;
    const char* words;
};

TEST(DayBuckets, EmptyDaysInWords)
{
    // Two days in a row stay a list ("5, 6 and 17"), while the four days 8 to 11 become one span
    // joined by the dash entity. Each month's days share its name, and months are separated by
    // ';'.
    const WordsCase cases[] = {
        {{20240305}, "5 March 2024"},
        {{20240305, 20240306, 20240317}, "5, 6 and 17 March 2024"},
        {{20240308, 20240309, 20240310, 20240311, 20240320}, "8&#8211;11 and 20 March 2024"},
        {{20240331, 20240401}, "31 March 2024; 1 April 2024"},
        {{20231231, 20240101, 20240102}, "31 December 2023; 1 and 2 January 2024"},
    };
    for (const WordsCase& c : cases) EXPECT_EQ(days_in_words(c.days), c.words);
}

struct CellCase {
    const char* what;
    std::uint64_t offset;
    CellState state;
};

TEST(CardMap, CellsTakeTheirWorstSectorStateAndTheRecordsFoundInThem)
{
    RunReport report;
    report.bytes_total_known = true;
    // 256 cells over 2048 sectors give 8 sectors, 4096 bytes, a cell.
    report.bytes_total = 1 << 20;  // 2048 sectors
    start_record_places(report, true, report.bytes_total);
    report.scan_start = 0x20000;
    // 3 << 18 is 0xC0000. Cells from there on were never reached unless a sector in them is known
    // unreadable.
    report.bytes_scanned = 3 << 18;  // stopped at three quarters
    report.interrupted = true;
    // Sector 1000 falls in cell 125, which is unreadable though its other seven sectors were read;
    // a cell takes its worst sector's state. Sector 1700, at byte 870400, lies past the stop and
    // still shows as unreadable.
    report.unreadable_sectors = {{1000 * 512, 1}, {1700 * 512, 30}};
    report.untried_sectors = {{1200 * 512, 8}};
    // Offsets 100 and 200 past 0x20000 share cell 32; 0x20000 + 5000 = 136072 falls in cell 33.
    note_record_place(report, 0x20000 + 100);
    note_record_place(report, 0x20000 + 200);
    note_record_place(report, 0x20000 + 5000);
    const std::vector<MapCell> cells = card_map(report, 256);
    ASSERT_EQ(cells.size(), 256u);
    const std::uint64_t size = cells[0].end - cells[0].begin;
    EXPECT_EQ(size, 4096u);
    const CellCase cases[] = {
        {"before the logging data", 0, CellState::outside},
        {"the logging data's first cell", 0x20000, CellState::read},
        {"a lone unreadable sector", 1000 * 512, CellState::unreadable},
        {"the cell after it", 1008 * 512, CellState::read},
        {"sectors never tried alone", 1200 * 512, CellState::not_read},
        {"unreadable beyond where the run stopped", 1700 * 512, CellState::unreadable},
        {"where the run stopped", 3 << 18, CellState::not_read},
        {"the card's last cell", (1 << 20) - 1, CellState::not_read},
    };
    for (const CellCase& c : cases) EXPECT_EQ(cells[c.offset / size].state, c.state) << c.what;
    EXPECT_EQ(cells[0x20000 / size].records, 2);
    EXPECT_EQ(cells[(0x20000 + 5000) / size].records, 1);
    std::int64_t records = 0;
    for (const MapCell& cell : cells) records += cell.records;
    EXPECT_EQ(records, 3);
    // The last cell ends exactly at the card's end, so no byte is left out of the map.
    EXPECT_EQ(cells.back().end, 1u << 20);
}

TEST(CardMap, AnyCardSizeGivesAtMostTheCellsAskedFor)
{
    // One sector, a size that 1024 cells do not divide (3000 sectors and 7 bytes), and 2^41 bytes.
    for (const std::uint64_t bytes : {std::uint64_t{512}, std::uint64_t{3000 * 512 + 7}, std::uint64_t{1} << 41}) {
        RunReport report;
        report.bytes_total_known = true;
        report.bytes_total = bytes;
        report.bytes_scanned = bytes;
        start_record_places(report, true, bytes);
        note_record_place(report, bytes - 1);
        const std::vector<MapCell> cells = card_map(report, 1024);
        ASSERT_FALSE(cells.empty()) << bytes;
        EXPECT_LE(cells.size(), 1024u) << bytes;
        EXPECT_EQ(cells.back().end, bytes);
        EXPECT_EQ(cells.back().records, 1) << bytes;
        // The slots of record places stay at most 4096 even for 2^41 bytes, so each slot covers
        // more bytes as the card grows.
        EXPECT_LE(report.record_places.size(), 4096u) << bytes;
    }
    RunReport unknown;
    // A report whose total was never set gives no cells.
    EXPECT_TRUE(card_map(unknown, 1024).empty());
}

TEST(RunPage, IsSelfContainedAndSmallForTheLongestRangeAndALargeCard)
{
    RunReport report;
    report.card_kind = "binary";
    report.card_given = "<E:>";
    report.bytes_total_known = true;
    report.bytes_total = std::uint64_t{1} << 41;
    report.bytes_scanned = report.bytes_total;
    start_record_places(report, true, report.bytes_total);
    // A record every 2^28 bytes over 2^41 gives 8192 places to fold into the map.
    for (std::uint64_t at = 0; at < report.bytes_total; at += std::uint64_t{1} << 28) note_record_place(report, at);
    for (int i = 0; i < 4000; ++i) report.files.push_back(ReportFile{"AB12_20240101000000_" + std::to_string(i) + ".txt", 4097});
    report.unreadable_sectors = {{4096, 1}};
    const std::vector<std::int32_t> days = days_of_range(day_range("20000101", "20301231"));
    // 31 years with 8 leap years give 11323 days. The even positions are empty, (11323 + 1) / 2 =
    // 5662, and the first of them fall on days 1, 3 and 5 of the first month.
    for (std::size_t i = 0; i < days.size(); ++i) report.days.push_back(ReportDay{days[i], i % 2 == 0 ? 0 : 5});
    const std::string page = run_page_html(report, RunPageFacts{"1.01", ""});
    EXPECT_LT(page.size(), 1000000u);
    for (const char* fetched : {"<script", "http:", "https:", "url(", "@import", "<img", "<link", "&lt;E:&gt;"})
        EXPECT_EQ(page.find(fetched) != std::string::npos, std::string(fetched) == "&lt;E:&gt;") << fetched;
    EXPECT_EQ(page.find("<E:>"), std::string::npos);
    EXPECT_NE(page.find("No records on 5662 days of the range: 1, 3, 5"), std::string::npos);
}

TEST(RunPage, IsCheckedAsTheReportIsAndWrittenAfterTheRun)
{
    TempDir dir;
    dir.write("card.img", text_line("240301120000") + text_line("240303120000"));
    const std::string card = dir.path() + "/card.img";
    const std::string report = dir.path() + "/r.json";
    const std::string page = dir.path() + "/page.html";
    const std::string day_file = dir.path() + "/20240301.txt";
    const std::string missing = dir.path() + "/missing/page.html";
    const std::string image_map = page + ".map";
    int code = 0;
    struct Refusal {
        std::vector<const char*> args;
        std::string console;
    } refusals[] = {
        {{card.c_str(), "20240301", "20240331", "--html", card.c_str()}, "Cannot write page file '" + card + "'.\n"},
        {{card.c_str(), "20240301", "20240331", "--report", report.c_str(), "--html", report.c_str()},
         "Cannot write page file '" + report + "'.\n"},
        {{card.c_str(), "20240301", "20240331", "--html", day_file.c_str()},
         "Cannot write page file '" + day_file + "'.\n"},
        {{card.c_str(), "20240301", "20240331", "--image", page.c_str(), "--html", image_map.c_str()},
         "Cannot write page file '" + image_map + "'.\n"},
        {{card.c_str(), "20240301", "20240331", "--html", missing.c_str()}, "Cannot write page file.\n"},
    };
    for (const Refusal& r : refusals) {
        std::vector<const char*> args = {"-C", dir.path().c_str()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        EXPECT_EQ(run(args, code), banner + r.console);
        EXPECT_EQ(code, 1);
        // Only the card is left after each refusal: no day file and no page, so the page path is
        // checked before the run writes anything.
        EXPECT_EQ(dir.files(), std::vector<std::string>{"card.img"});
    }
    // With the page, the console is that of a run without it.
    TempDir plain;
    // A run without the page in another directory gives the console that the run with the page
    // must match, so writing the page prints nothing.
    const std::string plain_console = run({"-C", plain.path().c_str(), card.c_str(), "20240301", "20240303"}, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(run({"-C", dir.path().c_str(), card.c_str(), "20240301", "20240303", "--html", page.c_str()}, code),
              plain_console);
    EXPECT_EQ(code, 0);
    const std::string html = dir.read("page.html");
    // Only the 2nd of the three days has no record.
    EXPECT_NE(html.find("No records on 1 day of the range: 2 March 2024."), std::string::npos);
    EXPECT_NE(html.find("<td id=\"exit-code\">0</td>"), std::string::npos);
    std::vector<std::string> files = dir.files();
    // The lock of the day files' directory, where the system needs one, stays.
    std::erase(files, "RecoverQelSD.lock");
    // Day files exist only for the two days with records; the empty day gets none.
    EXPECT_EQ(files, (std::vector<std::string>{"20240301.txt", "20240303.txt", "card.img", "page.html"}));
}

}  // namespace

namespace {

struct EndingCase {
    const char* what;
    bool interrupted;
    bool card_lost;
    std::int64_t unreadable;
    int exit_code;
    const char* ended;  // the text of the page's "How it ended"
};

// The text between the cell of id `id` and its end.
std::string cell_text(const std::string& page, const std::string& id)
{
    const std::size_t at = page.find("<td id=\"" + id + "\">");
    // An empty text for a missing cell makes the comparison fail instead of reading past the page.
    if (at == std::string::npos) return "";
    // `from` is just past the '>' that closes the cell's opening tag, so the text starts at the
    // cell's content.
    const std::size_t from = page.find('>', at) + 1;
    return page.substr(from, page.find("</td>", from) - from);
}

TEST(RunPage, SaysHowTheRunEnded)
{
    // "complete" shows only on exit 0 with nothing wrong; exit 1 without a cause is "failed". A
    // stop and unreadable sectors are joined by "and", a lost card names its byte, and one sector
    // takes the singular.
    const EndingCase cases[] = {
        {"a whole run", false, false, 0, 0, "<span class=\"good\">complete</span>"},
        {"a run that failed otherwise", false, false, 0, 1, "<span class=\"failed\">failed</span>"},
        {"Ctrl-C or Escape", true, false, 0, 1, "<span class=\"failed\">stopped by the operator</span>"},
        {"a card gone", false, true, 0, 1, "<span class=\"failed\">the card stopped answering at byte 4096</span>"},
        {"unreadable sectors, stopped", true, false, 3, 1,
         "<span class=\"failed\">stopped by the operator and 3 unreadable sectors</span>"},
        {"one unreadable sector", false, false, 1, 1, "<span class=\"failed\">1 unreadable sector</span>"},
    };
    for (const EndingCase& c : cases) {
        RunReport report;
        report.interrupted = c.interrupted;
        report.card_lost = c.card_lost;
        // Set in every case, but shown only where the card was lost.
        report.card_lost_at = 4096;
        // One run of `c.unreadable` sectors; the page's count comes from the run's length.
        if (c.unreadable != 0) report.unreadable_sectors = {{512, c.unreadable}};
        report.exit_code = c.exit_code;
        const std::string page = run_page_html(report, RunPageFacts{"1.01", "out dir"});
        EXPECT_EQ(cell_text(page, "ended"), c.ended) << c.what;
        EXPECT_EQ(cell_text(page, "exit-code"), std::to_string(c.exit_code)) << c.what;
        // The directory from the facts is shown as given, its space kept.
        EXPECT_EQ(cell_text(page, "output-dir"), "out dir") << c.what;
        EXPECT_EQ(cell_text(page, "version"), "1.01") << c.what;
    }
}

}  // namespace
