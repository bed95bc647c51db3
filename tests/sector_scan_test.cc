/*
 * Tests for scanning a binary card image sector by sector. Each test builds a volume in memory
 * with card_with, sector_with and record, runs scan_binary_card through ScanFixture, and checks
 * the exit code, the console text, the upload file written to a temporary directory and how often
 * the keyboard was polled. walk_sector is also driven on its own to check the counts kept in
 * BinaryScanCounts. A last table checks the CardSigns that a scan reports about what it saw of the
 * card.
 */
#include <gtest/gtest.h>

#include <climits>
#include <deque>

#include "binarycard/sector_scan.h"
#include "tests/test_support.h"

namespace {

constexpr std::int64_t start_bound = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr std::int64_t end_bound = 1706659200;    // 2024-01-31 00:00:00 UTC
constexpr std::int64_t clock_time = 1733800000;

// What one scan gave: the value scan_binary_card returned and everything it printed while running.
struct ScanResult {
    int code;
    std::string console;
};

// Each test builds its own fixture, and the writer is made with the fixture's own temporary
// directory, so upload_content sees only what that test stored.
struct ScanFixture {
    TempDir dir;
    FixedClock clock{clock_time};
    UploadWriter writer = make_upload_writer("AB12", dir.path(), clock);
    ScriptedKeys keys;

    ScanResult scan(const Bytes& card)
    {
        MemoryVolume volume(card);
        // Output is captured around the scan alone, so the console text begins with the scan's own
        // first line.
        capture_output();
        const int code = scan_binary_card(volume, start_bound, end_bound, keys, writer);
        return {code, captured_output()};
    }

    std::string upload_content()
    {
        std::string all;
        // Files come back sorted by name, so the joined content is the same on every run.
        for (const std::string& name : dir.files()) all += dir.read(name);
        return all;
    }
};

std::string summary(int found, int stored)
{
    char text[100];
    // The ending of a scan that ran to its end, with the counts of records found and stored; a run
    // that fails prints no such summary.
    std::snprintf(text, sizeof text, "\n%d records found, %d stored\nFinished.      \n", found, stored);
    return text;
}

TEST(SectorScan, StoresRecordsFromStartBoundToEndBoundInclusive)
{
    ScanFixture f;
    const Bytes card = card_with({
        sector_with({record(start_bound - 1, 2), record(start_bound, 2), record(end_bound, 2)}),
        sector_with({}),  // an empty sector holds nothing
        sector_with({record(end_bound + 1, 2), record(0x80000000u, 2), record(start_bound + 3600, 0)}),
    });
    // Of the six records, the one a second before start_bound, the one a second after end_bound
    // and the one at 0x80000000 fall outside the range, so 6 are found and 3 are stored.
    const ScanResult r = f.scan(card);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.console, "Scanning QelD card...\n" + summary(6, 3));
    // Each stored record becomes one CRLF-ended line: the time as YYYYMMDDhhmmss, the type byte in
    // hexadecimal, the payload bytes in hexadecimal, then four more characters; the record with no
    // payload gives "10" followed by "FFFF".
    EXPECT_EQ(f.upload_content(),
              "20240101000000" "10A0A1" "B808\r\n"
              "20240131000000" "10A0A1" "B808\r\n"
              "20240101010000" "10" "FFFF\r\n");
}

TEST(SectorScan, SkipsTheHeaderAreaAndATrailingPartialSector)
{
    ScanFixture f;
    Bytes card = card_with({sector_with({record(start_bound, 1)})});
    // A valid record in the skipped area and one in a sector cut short by the end.
    const Bytes hidden = sector_with({record(start_bound, 1)});
    // 0x1FE00 is the start of the last 512 bytes of card_with's 0x20000-byte header, which the
    // scan does not read as logging data.
    std::copy(hidden.begin(), hidden.end(), card.begin() + 0x1FE00);
    const Bytes partial = sector_with({record(start_bound, 1)});
    // 511 bytes is one short of a whole sector, so this trailing record is not found; only the
    // record in the one whole sector counts.
    card.insert(card.end(), partial.begin(), partial.begin() + 511);
    const ScanResult r = f.scan(card);
    EXPECT_EQ(r.console, "Scanning QelD card...\n" + summary(1, 1));
}

TEST(SectorScan, EmptyVolumeAndNothingInRangeWriteNoFile)
{
    ScanFixture f;
    EXPECT_EQ(f.scan(Bytes(1000, 0)).console, "Scanning QelD card...\n" + summary(0, 0));
    // The same fixture scans a second time: a record after end_bound is found but not stored, and
    // because nothing was stored no upload file is created.
    EXPECT_EQ(f.scan(card_with({sector_with({record(end_bound + 1, 3)})})).console,
              "Scanning QelD card...\n" + summary(1, 0));
    EXPECT_TRUE(f.dir.files().empty());
    // Neither volume reaches a mebibyte, so the keyboard is never polled.
    EXPECT_EQ(f.keys.polls, 0);
}

TEST(SectorScan, ShowsEachMebibyteOnceAndPollsTheKeyboardThen)
{
    ScanFixture f;
    // Three mebibytes plus 100 sectors of empty logging data give three progress figures, each
    // shown once, and three keyboard polls.
    const std::size_t sectors = 3 * 2048 + 100;
    const ScanResult r = f.scan(card_with(std::vector<Bytes>(sectors, sector_with({}))));
    EXPECT_EQ(r.console, "Scanning QelD card...\n1 MBytes\r2 MBytes\r3 MBytes\r" + summary(0, 0));
    EXPECT_EQ(f.keys.polls, 3);
}

TEST(SectorScan, EscapeStopsBeforeTheSectorItWasSeenIn)
{
    ScanFixture f;
    f.keys = ScriptedKeys({'a', 0x100, 27, 27});  // two other keys first: Escape acts at the third line
    const std::vector<Bytes> sectors(4 * 2048, sector_with({record(start_bound, 0)}));
    const ScanResult r = f.scan(card_with(sectors));
    EXPECT_EQ(r.code, 0);
    // Escape is read at the third poll, so the fourth key is never taken. Found and stored both
    // come to 3 × 2048 − 1, one record for each sector walked, because the sector in which Escape
    // was seen is left out.
    EXPECT_EQ(r.console, "Scanning QelD card...\n1 MBytes\r2 MBytes\r3 MBytes\r\nProcessing terminated\r" +
                             summary(3 * 2048 - 1, 3 * 2048 - 1));
    EXPECT_EQ(f.keys.polls, 3);
}

TEST(SectorScan, ReportsASeekThatFails)
{
    ScanFixture f;
    MemoryVolume volume(card_with({}));
    volume.refuse_seek = true;
    capture_output();
    // A volume that refuses the seek to the logging data makes the scan return 1 without printing
    // a summary.
    EXPECT_EQ(scan_binary_card(volume, start_bound, end_bound, f.keys, f.writer), 1);
    EXPECT_EQ(captured_output(), "Scanning QelD card...\nCannot find start of logging data\n");
}

TEST(SectorScan, WriterFailureEndsTheRunWithoutSummary)
{
    ScanFixture f;
    // A directory that does not exist makes creating the upload file fail at the first record in
    // range.
    f.writer.directory = f.dir.path() + "/missing";
    const ScanResult r = f.scan(card_with({sector_with({record(start_bound, 2)})}));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.console, "Scanning QelD card...\nCannot create Qel file\nCannot store FTP record\n");
}

TEST(SectorScan, WriterFailureStopsTheWalkOnTheRecordItFailedOn)
{
    // The first record in range, amid a sector of 15-byte records outside it: the first of a group,
    // one inside a group, the last of a group, and the last of the sector, which no group reaches.
    for (const int failing : {0, 6, 7, 33}) {
        ScanFixture f;
        f.writer.directory = f.dir.path() + "/missing";
        // Each record with a payload of 8 takes 15 bytes, so 34 of them fill 510 of the 512 bytes;
        // only the record at index failing is in range.
        std::vector<Bytes> records(34, record(end_bound + 1, 8));
        records[failing] = record(start_bound, 8);
        const Bytes sector = sector_with(records);
        BinaryScanCounts counts;
        capture_output();
        EXPECT_FALSE(walk_sector(sector.data(), start_bound, end_bound, f.writer, counts)) << failing;
        EXPECT_EQ(captured_output(), "Cannot create Qel file\n") << failing;
        // The walk stops on the failing record: the records before it and the failing one itself
        // are counted as found, and none after it.
        EXPECT_EQ(counts.found, failing + 1) << failing;
        EXPECT_EQ(counts.in_range, 1) << failing;
        EXPECT_EQ(counts.stored, 0) << failing;
    }
}

TEST(SectorScan, CountsBeyondTheRangeOf32Bits)
{
    ScanFixture f;
    BinaryScanCounts counts;
    // Both counts start at INT_MAX, so adding two records shows they go past the range of int
    // without wrapping.
    counts.found = INT_MAX;
    counts.stored = INT_MAX;
    const Bytes sector = sector_with({record(start_bound, 0), record(start_bound, 0)});
    ASSERT_TRUE(walk_sector(sector.data(), start_bound, end_bound, f.writer, counts));
    EXPECT_EQ(counts.found, 2147483649LL);
    EXPECT_EQ(counts.stored, 2147483649LL);
    // The two stored records went into an open upload file, and closing it must also succeed.
    EXPECT_TRUE(close_upload_file(f.writer));
}

// A sector of record lines of a text-log card, as one holds them anywhere: starting inside a line.
Bytes sector_of_lines(std::size_t skip)
{
    // Each line is 38 bytes long; the text grows to at least 512 + skip bytes so that the 512-byte
    // window starting skip bytes in is complete.
    std::string text;
    while (text.size() < 512 + skip) text += "202403151200000A0102030405060708090A\r\n";
    return Bytes(text.begin() + static_cast<std::ptrdiff_t>(skip), text.begin() + static_cast<std::ptrdiff_t>(skip) + 512);
}

TEST(SectorScan, TellsWhatItSawOfTheCard)
{
    const Bytes blank = sector_with({});
    const Bytes records = sector_with({record(end_bound + 1, 2), record(end_bound + 86400, 2)});
    // Signs: records, in range, first day, last day, record lines met, read whole; the days in UTC.
    const struct {
        const char* what;
        std::vector<Bytes> sectors;
        std::deque<int> keys;
        CardSigns signs;
    } cases[] = {
        {"records after the range", {blank, records}, {}, {2, 0, 20240131, 20240201, false, true}},
        {"records in range", {records, sector_with({record(start_bound, 2)})}, {}, {3, 1, 20240101, 20240201, false, true}},
        {"nothing", {blank, blank}, {}, {0, 0, 0, 0, false, true}},
        {"lines after blank sectors", {blank, blank, sector_of_lines(0)}, {}, {0, 0, 0, 0, true, true}},
        {"lines cut at a sector's start", {blank, sector_of_lines(17)}, {}, {0, 0, 0, 0, true, true}},
        {"lines in a sector that starts with records", {sector_with({record(end_bound + 1, 2)}), sector_of_lines(0)},
         {}, {1, 0, 20240131, 20240131, true, true}},
        {"stopped with Escape", std::vector<Bytes>(3 * 2048, records), {27}, {2 * 2047, 0, 20240131, 20240201, false, false}},
    };
    for (const auto& c : cases) {
        // The zone is set for each case and restored when the case ends, so first_day and last_day
        // are taken in UTC.
        const TimeZone zone("UTC0");
        ScanFixture f;
        f.keys = ScriptedKeys(c.keys);
        MemoryVolume volume(card_with(c.sectors));
        CardSigns signs;
        capture_output();
        scan_binary_card(volume, start_bound, end_bound, f.keys, f.writer, {}, nullptr, {}, nullptr, &signs);
        // The console text is read back and dropped without being checked; this also ends the
        // capture before the next case starts one.
        captured_output();
        EXPECT_EQ(signs.records, c.signs.records) << c.what;
        EXPECT_EQ(signs.in_range, c.signs.in_range) << c.what;
        EXPECT_EQ(signs.first_day, c.signs.first_day) << c.what;
        EXPECT_EQ(signs.last_day, c.signs.last_day) << c.what;
        EXPECT_EQ(signs.other_kind, c.signs.other_kind) << c.what;
        EXPECT_EQ(signs.whole, c.signs.whole) << c.what;
    }
}

}  // namespace
