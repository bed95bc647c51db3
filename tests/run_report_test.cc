// The account of a run: checksums of text lines, dropping repeated lines, the counts the
// scans hand to the report, the report's JSON, the options that ask for them, and the drive list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "app/drive_list.h"
#include "app/options.h"
#include "app/outputs_on_card.h"
#include "app/run.h"
#include "app/run_report_file.h"
#include "binarycard/sector_scan.h"
#include "services/card_reader.h"
#include "services/crc16.h"
#include "textcard/day_sort.h"
#include "textcard/line_checksum.h"
#include "textcard/piece_sort.h"
#include "textcard/text_scan.h"
#include "tests/test_support.h"

namespace {

using Json = nlohmann::ordered_json;

// A record line of a text card with the given stamp digits after "20", type, payload and the
// CRC of the payload (or `crc` when it is not -1), then CR LF.
std::string text_line(const std::string& stamp12, const std::string& payload16 = "0102030405060708", int crc = -1)
{
    // Parses the 16 hex digits two at a time into the 8 payload bytes that the CRC covers.
    // payload16 must hold 16 hex digits, or substr and stoi throw.
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoi(payload16.substr(2 * i, 2), nullptr, 16));
    // The default crc of -1 computes the Modbus CRC-16 of the payload. Any other value is written
    // as given, which is how a case builds a line whose checksum does not match.
    const unsigned value = crc >= 0 ? static_cast<unsigned>(crc) : crc16_modbus(bytes, 8);
    char tail[8];
    // The CRC is written low byte first: a crc of 0x1234 gives the tail "3412". For any 16-bit
    // value, tail holds the four digits and the terminating zero.
    std::snprintf(tail, sizeof tail, "%02X%02X", value & 0xFF, value >> 8);
    // The line is 2 + 12 + 2 + 16 + 4 + 2 = 38 bytes. The file-size checks below multiply by this
    // record length.
    return "20" + stamp12 + "0A" + payload16 + tail + "\r\n";
}

// Skips the leading "20", so line_checksum_matches sees the 34 digits that follow. The line must
// hold at least 36 characters.
const unsigned char* body_of(const std::string& line) { return reinterpret_cast<const unsigned char*>(line.data() + 2); }

// One row of the checksum table: a label streamed into failure messages, the line, and whether its
// checksum must be found to match.
struct ChecksumCase {
    const char* what;
    std::string line;  // "20" and the 34 digits
    bool matches;
};

// The example line ends in "2CEA"; the same line ending in "EA2C" must fail, so the check reads
// the CRC low byte first, the same order text_line writes it in.
TEST(LineChecksum, ChecksTheLastFourDigitsAgainstThePayload)
{
    const std::string example = "202306151234560100112233445566772CEA";
    // Lines built with text_line are cut to 36 characters, without CR LF, so every row has the
    // same shape. In the spliced row, substr(0, 24) takes "20", the stamp, "0A" and the first 8
    // payload digits of one line. substr(24, 12) takes the last 8 payload digits and the CRC of
    // the other line. The payload then mixes both lines, while the CRC belongs to one only.
    const ChecksumCase cases[] = {
        {"a record line as the binary path writes it", example, true},
        {"its CRC bytes the other way round", "20230615123456010011223344556677EA2C", false},
        {"one payload digit changed", "202306151234560100112233445566782CEA", false},
        // Neither the stamp nor the type is covered by the CRC.
        {"another stamp and type", "202401020304057F00112233445566772CEA", true},
        {"a payload of digits A to F", text_line("240301120000", "ABCDEFFEDCBA0F0F").substr(0, 36), true},
        {"spliced: the head of one line, the tail of another",
         text_line("240301120000", "1111111111111111").substr(0, 24) +
             text_line("240301120000", "2222222222222222").substr(24, 12),
         false},
    };
    // The row's label goes into the failure message, so a mismatch names its case.
    for (const ChecksumCase& c : cases) EXPECT_EQ(line_checksum_matches(body_of(c.line)), c.matches) << c.what;
}

// One row of the repeat table: a day file's bytes, the text that must be written after sorting
// with equal neighbours dropped, and the count of lines dropped.
struct RepeatCase {
    const char* what;
    std::string content;   // a day file's bytes as they stand
    std::string written;   // the file as sorted with repeats dropped
    std::size_t repeats;
};

// Sorts `content` within `limits` and writes it with repeats dropped; returns what was written.
std::string write_without_repeats(std::string content, const PieceSortLimits& limits, PieceCounts& counts)
{
    // A fresh local PieceSortMemory per call, so nothing carries over between cases or between the
    // two limits.
    PieceSortMemory memory;
    // content is a by-value parameter, so sort_pieces works on the copy's bytes and the row's
    // string stays intact for the second pass.
    const SortedPieces sorted = sort_pieces(content.data(), content.size(), limits, memory);
    std::string written;
    // The writer appends each piece to a string and reports success every time. write_pieces
    // therefore never sees a failure, and only the order and the dropping are observed.
    const auto write = [&written](const char* data, std::size_t size) {
        written.append(data, size);
        return true;
    };
    // The third argument, true, asks write_pieces to drop repeats, as the expected outputs show.
    // counts receives the pieces written and the repeats dropped.
    EXPECT_TRUE(write_pieces(sorted, write, true, &counts));
    return written;
}

// Each row runs twice: once under the default limits, and once with chunks of two pieces. Since
// the expected text is the same, repeats that meet only when sorted chunks are merged must be
// dropped as well.
TEST(RepeatedLines, DropsEqualNeighboursOnceSorted)
{
    // Worked rows. "c a b c a c" sorts to "a a b c c c"; dropping equal neighbours leaves "a b c",
    // one a and two c gone, so 3. For line ends, '\n' (10) sorts before '\r' (13), so "a\n"
    // precedes "a\r\n". The long line is cut into 38 Y's, 38 X's and "\n", which sort by byte
    // value to "\n", then the X's, then the Y's.
    const RepeatCase cases[] = {
        {"nothing", "", "", 0},
        {"no repeats", "b\na\n", "a\nb\n", 0},
        {"repeats first, middle and last", "c\na\nb\nc\na\nc\n", "a\nb\nc\n", 3},
        {"in order already", "a\na\nb\n", "a\nb\n", 1},
        // Equal byte for byte, not equal in meaning: other line ends are other lines.
        {"line ends differ", "a\r\na\n", "a\na\r\n", 0},
        // A line longer than a record line is cut into pieces of 38 bytes; a last line without a line end stays last.
        {"a line longer than a record", std::string(38, 'Y') + std::string(38, 'X') + "\n",
         "\n" + std::string(38, 'X') + std::string(38, 'Y'), 0},
        {"a last line without a line end", "c\nb\na", "b\nc\na", 0},
    };
    // One chunk, and chunks of two pieces that are merged.
    for (const PieceSortLimits limits : {PieceSortLimits{}, PieceSortLimits{2, 64}}) {
        for (const RepeatCase& c : cases) {
            PieceCounts counts;
            EXPECT_EQ(write_without_repeats(c.content, limits, counts), c.written) << c.what;
            EXPECT_EQ(counts.repeats, c.repeats) << c.what;
            // Counting the written text again must give counts.pieces, so that figure counts what
            // was written after dropping: 3 pieces for "a b c", not the 6 read.
            EXPECT_EQ(count_pieces(c.written.data(), c.written.size()).pieces, counts.pieces) << c.what;
        }
    }
}

TEST(CardReaderRuns, ListsTheUnreadableSectorsAsRunsInARow)
{
    // 64 sectors of 512 bytes each; the sectors in bad_sectors cannot be read.
    MemoryVolume volume(Bytes(64 * 512, 'x'));
    volume.bad_sectors = {0, 1, 2, 9, 40, 41, 63};
    CardReader reader;
    read_every_pass(volume, reader, 16 * 512);
    // Sectors 0 to 2, 9, 40 to 41 and 63 group into four runs of adjacent sectors: three, one, two
    // and one.
    ASSERT_EQ(reader.unreadable_runs.size(), 4u);
    // Each run holds the byte offset of its first sector and its length in sectors. For example,
    // sector 9 starts at 9 × 512 = 4608.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> expected = {{0, 3}, {9 * 512, 1}, {40 * 512, 2},
                                                                          {63 * 512, 1}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reader.unreadable_runs[i].offset, expected[i].first);
        EXPECT_EQ(reader.unreadable_runs[i].count, expected[i].second);
    }
    // The runs add up to 3 + 1 + 2 + 1 = 7. This must equal skipped_sectors, so no skipped sector
    // goes unlisted and none is listed twice.
    std::int64_t total = 0;
    for (const SectorRun& run : reader.unreadable_runs) total += run.count;
    EXPECT_EQ(total, reader.skipped_sectors);
}

// A text card scanned into `dir` with `setup`; returns the console text.
std::string scan_text(const std::string& card, const TempDir& dir, TextScanSetup setup, int& code)
{
    // The card's text becomes the bytes of an in-memory volume.
    MemoryVolume volume(Bytes(card.begin(), card.end()));
    // setup is a by-value parameter, so the directory is set on the copy and the caller's setup
    // can be reused for another directory.
    setup.directory = dir.path();
    // Console output is captured from here until captured_output, so the returned text is only
    // what the scan printed.
    capture_output();
    // The day range covers one month. scan_text_card's exit code is handed back through code.
    code = scan_text_card(volume, day_range("20240301", "20240331"), setup);
    return captured_output();
}

// Two days in range with good lines, a spliced line and a line with another CRC in range,
// a line out of range, and lines that are not well formed.
std::string mixed_text_card()
{
    // The head of one line (stamp, type and first 8 payload digits) joined to the tail of another
    // (last 8 payload digits, its CRC and CR LF). The result is well formed and dated in range,
    // but its CRC belongs to a different payload.
    const std::string spliced = text_line("240302080000", "1111111111111111").substr(0, 24) +
                                text_line("240302080000", "2222222222222222").substr(24);
    // Six records are found on this card. On the first day: the 12:00 and 11:00 lines, and the
    // 10:00 line carrying CRC 0x1234. On the second day: the 09:00 line and the spliced 08:00
    // line. The sixth falls in the next month. The month-13 line has no date and the lower-case
    // 'a' makes its line malformed, so neither is counted. The "xx" moves everything after it off
    // the 38-byte spacing.
    return text_line("240301120000") + text_line("240302090000") + spliced + "xx" +
           text_line("240301100000", "0102030405060708", 0x1234) + text_line("240401120000") +
           text_line("241301120000") +           // month 13: no date
           "20240301120000" "0a0102030405060708ABCD\r\n" +  // lower-case digit
           text_line("240301110000");
}

// Scans the same card twice: first without a report, then with a report that also counts CRC
// mismatches. The second run must behave exactly like the first.
TEST(TextScanReport, CountsLinesAndChecksumsWithoutChangingWhatIsWritten)
{
    TempDir plain_dir;
    int plain_code = 1;
    const std::string plain_console = scan_text(mixed_text_card(), plain_dir, TextScanSetup{}, plain_code);

    TempDir dir;
    RunReport report;
    TextScanSetup setup;
    setup.report = &report;
    setup.count_crc_mismatches = true;
    int code = 1;
    // The console text, exit code, file names and each file's bytes must match the plain run.
    EXPECT_EQ(scan_text(mixed_text_card(), dir, setup, code), plain_console);
    EXPECT_EQ(code, plain_code);
    EXPECT_EQ(dir.files(), plain_dir.files());
    for (const std::string& name : dir.files()) EXPECT_EQ(dir.read(name), plain_dir.read(name)) << name;

    // Worked counts: 6 found, and 5 in range because the next month's line is not. All 5 are
    // written, since nothing drops lines by CRC here. The first day gets 12:00, 10:00 and 11:00;
    // the second gets 09:00 and 08:00. first_record and last_record are the smallest and largest
    // stamps written, not the first and last met.
    EXPECT_EQ(report.records_found, 6);
    EXPECT_EQ(report.records_in_range, 5);
    EXPECT_EQ(report.records_written, 5);
    EXPECT_EQ(report.crc_mismatches, 2);
    ASSERT_EQ(report.files.size(), 2u);
    EXPECT_EQ(report.files[0].name, "20240301.txt");
    EXPECT_EQ(report.files[0].records, 3);
    EXPECT_EQ(report.files[1].name, "20240302.txt");
    EXPECT_EQ(report.files[1].records, 2);
    EXPECT_TRUE(report.files[0].day_file);
    EXPECT_EQ(report.first_record, "20240301100000");
    EXPECT_EQ(report.last_record, "20240302090000");
    // bytes_scanned is the whole card's length, including the bytes that formed no record.
    EXPECT_EQ(report.bytes_scanned, mixed_text_card().size());
    EXPECT_TRUE(report.bytes_total_known);
    EXPECT_FALSE(report.interrupted);
}

TEST(TextScanReport, ChecksumsAreCheckedOnlyForAReportWrittenOut)
{
    // A report kept only for the counts a terminal shows: the lines and day files, no checksum count.
    TempDir dir;
    RunReport report;
    TextScanSetup setup;
    setup.report = &report;
    int code = 1;
    scan_text(mixed_text_card(), dir, setup, code);
    EXPECT_EQ(code, text_scan_complete);
    // Without count_crc_mismatches the count stays 0, although two lines carry a wrong CRC, and
    // all five lines are still written.
    EXPECT_EQ(report.crc_mismatches, 0);
    EXPECT_EQ(report.records_in_range, 5);
    EXPECT_EQ(report.records_written, 5);
    ASSERT_EQ(report.files.size(), 2u);
    EXPECT_EQ(report.files[0].records, 3);
    EXPECT_EQ(report.files[1].records, 2);

    // --check-crc drops the lines with a wrong checksum and counts them whatever the report.
    TempDir checked;
    RunReport checked_report;
    setup.report = &checked_report;
    // check_crc is set on the same setup, which still points at a report. The two wrong-CRC lines
    // are counted and left out, so 3 of the 5 in range are written.
    setup.check_crc = true;
    scan_text(mixed_text_card(), checked, setup, code);
    EXPECT_EQ(checked_report.crc_mismatches, 2);
    EXPECT_EQ(checked_report.records_written, 3);
}

struct FailedWriteCase {
    const char* what;
    std::size_t failing_write;   // the write call that fails, counted from 1
    std::size_t lines_kept;      // the whole lines that it writes before failing
    bool kept_known;             // it tells how many bytes it kept
    std::vector<std::int64_t> records;  // expected: the records of each day file
    const char* first_record;
    const char* last_record;
};

TEST(TextScanReport, CountsOnlyTheLinesThatReachedTheDayFileWhole)
{
    // Each day file's lines are written in one piece when the scan moves on to the next date.
    const std::string card = text_line("240301120000") + text_line("240301100000") + text_line("240301140000") +
                             text_line("240302090000") + text_line("240302070000") + text_line("240302080000");
    // Each row fails one write. If the first day's write keeps one line, only its 12:00 line
    // arrived, so that line is both first and last record. Keeping two adds 10:00, which becomes
    // the first. If the second write keeps two lines, the second day counts 09:00 and 07:00, and
    // 09:00 becomes the last record. If that write reports 0 bytes, none of its lines count and
    // the last record stays the first day's 14:00.
    const std::vector<FailedWriteCase> cases = {
        {"the first write keeps nothing", 1, 0, true, {0}, "", ""},
        {"the first write keeps one line", 1, 1, true, {1}, "20240301120000", "20240301120000"},
        {"the first write keeps two lines", 1, 2, true, {2}, "20240301100000", "20240301120000"},
        {"the second write keeps two lines", 2, 2, true, {3, 2}, "20240301100000", "20240302090000"},
        {"the second write cannot tell what it kept", 2, 2, false, {3, 0}, "20240301100000", "20240301140000"},
    };
    for (const FailedWriteCase& c : cases) {
        TempDir dir;
        RunReport report;
        TextScanSetup setup;
        setup.report = &report;
        // writes counts calls to the write hook across both day files, from 1, to match
        // failing_write.
        std::size_t writes = 0;
        setup.write_day_file = [&](OutputFile* file, const char* data, std::size_t size) {
            // Every write except the failing one goes straight to the platform call.
            if (++writes != c.failing_write) return platform::write_lines(file, data, size);
            // The failing write passes on at most lines_kept whole lines of 38 bytes. It then
            // returns the bytes the platform kept, or 0 when the row wants the amount kept to be
            // unknown.
            const std::size_t kept = platform::write_lines(file, data, std::min(size, c.lines_kept * 38));
            return c.kept_known ? kept : std::size_t{0};
        };
        int code = 0;
        // A failed write stops the scan with this message and exit code 1. No later day file is
        // opened, so report.files holds only the files reached so far.
        EXPECT_EQ(scan_text(card, dir, setup, code), "Scanning card...\nCannot write output file.\n") << c.what;
        EXPECT_EQ(code, 1) << c.what;
        ASSERT_EQ(report.files.size(), c.records.size()) << c.what;
        // records_written must equal the sum of the per-file counts, so a partly written file
        // contributes only the whole lines that arrived.
        std::int64_t total = 0;
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            EXPECT_EQ(report.files[i].records, c.records[i]) << c.what << ", " << report.files[i].name;
            total += c.records[i];
        }
        EXPECT_EQ(report.records_written, total) << c.what;
        EXPECT_EQ(report.first_record, c.first_record) << c.what;
        EXPECT_EQ(report.last_record, c.last_record) << c.what;
        // What the report counts is in the file: the lines it tells of, at the least.
        if (c.kept_known) {
            // Only the last file is checked, because that is the one whose write failed. Its size
            // must be exactly its counted lines times 38.
            EXPECT_EQ(dir.read(report.files.back().name).size(), static_cast<std::size_t>(c.records.back()) * 38)
                << c.what;
        }
    }
}

TEST(TextScanReport, CheckCrcLeavesOutTheLinesWithAWrongChecksum)
{
    TempDir dir;
    RunReport report;
    TextScanSetup setup;
    setup.check_crc = true;
    setup.report = &report;
    int code = 1;
    const std::string console = scan_text(mixed_text_card(), dir, setup, code);
    EXPECT_EQ(code, text_scan_complete);
    // The count of dropped lines follows an empty line after the progress text.
    EXPECT_EQ(console, "Scanning card...\n\n2 lines with a wrong checksum dropped.\n");
    // The first day loses its 10:00 line (CRC 0x1234) and keeps 12:00 then 11:00 in card order.
    // The second day keeps 09:00 and loses the spliced 08:00.
    EXPECT_EQ(dir.read("20240301.txt"), text_line("240301120000") + text_line("240301110000"));
    EXPECT_EQ(dir.read("20240302.txt"), text_line("240302090000"));
    // records_in_range still counts the dropped lines; records_written does not.
    EXPECT_EQ(report.records_in_range, 5);
    EXPECT_EQ(report.records_written, 3);
    EXPECT_EQ(report.crc_mismatches, 2);

    // Without a report the option works the same.
    TempDir bare;
    // Only the report goes; check_crc stays set, so the console text must be unchanged.
    setup.report = nullptr;
    EXPECT_EQ(scan_text(mixed_text_card(), bare, setup, code), console);
    EXPECT_EQ(bare.read("20240301.txt"), dir.read("20240301.txt"));
}

TEST(TextScanReport, AnUnreadableSectorIsListedAndTheScanStillCounted)
{
    // Eight sectors of dots, with one record at the start of sector 0 and one at the start of
    // sector 6.
    std::string card(8 * 512, '.');
    card.replace(0, 38, text_line("240301120000"));
    card.replace(6 * 512, 38, text_line("240303120000"));
    MemoryVolume volume(Bytes(card.begin(), card.end()));
    // The bad sectors 3 and 4 lie between the two records, so both records are still read.
    volume.bad_sectors = {3, 4};
    TempDir dir;
    RunReport report;
    TextScanSetup setup;
    setup.directory = dir.path();
    setup.report = &report;
    capture_output();
    // An unreadable sector makes the scan return text_scan_incomplete, yet the report's counts are
    // still filled in.
    EXPECT_EQ(scan_text_card(volume, day_range("20240301", "20240331"), setup), text_scan_incomplete);
    captured_output();
    // The two adjacent bad sectors form one run at byte 3 × 512 = 1536.
    ASSERT_EQ(report.unreadable_sectors.size(), 1u);
    EXPECT_EQ(report.unreadable_sectors[0].offset, 3u * 512);
    EXPECT_EQ(report.unreadable_sectors[0].count, 2);
    EXPECT_EQ(report.records_written, 2);
    // bytes_scanned includes the unreadable bytes: it equals the card's full 8 × 512 = 4096 bytes.
    EXPECT_EQ(report.bytes_scanned, card.size());
}

TEST(DaySortUnique, KeepsOneCopyOfEqualLinesAndSaysHowManyWentAway)
{
    TempDir dir;
    // a sorts before b: its stamp is an hour earlier, and type and payload are the same.
    const std::string a = text_line("240301120000"), b = text_line("240301130000");
    // b a b a a sorts to a a a b b. Dropping two a's and one b leaves a b.
    dir.write("20240301.txt", b + a + b + a + a);
    dir.write("20240302.txt", text_line("240302120000"));
    // Already in order but with a repeat: rewritten all the same.
    dir.write("20240303.txt", a + a);
    RunReport report;
    // report_file_index gives the entry index for a name, adding an entry when the report has
    // none. This lists the scanned file before any file the sort adds.
    report.files[report_file_index(report, "20240302.txt")] = ReportFile{"20240302.txt", 1, true};
    DaySortSetup setup;
    setup.directory = dir.path();
    setup.unique = true;
    setup.report = &report;
    capture_output();
    EXPECT_EQ(sort_day_files(setup), 0);
    const std::string console = captured_output();
    // '\r' returns to the start of the progress line before the count is printed. 3 repeats from
    // the first file plus 1 from the third make 4.
    EXPECT_TRUE(console.ends_with("Writing file...\r4 duplicate lines dropped.\n")) << console;
    EXPECT_EQ(dir.read("20240301.txt"), a + b);
    EXPECT_EQ(dir.read("20240303.txt"), a);
    EXPECT_EQ(report.duplicates_dropped, 4);
    // The file the scan wrote, and those the sort rewrote; each with its lines once sorted.
    ASSERT_EQ(report.files.size(), 3u);
    // The file registered beforehand keeps index 0. The sort adds entries for the files it rewrote
    // after it, with no scan records and with their line counts after sorting.
    EXPECT_EQ(report.files[0].name, "20240302.txt");
    EXPECT_EQ(report.files[0].lines_after_sort, 1);
    EXPECT_EQ(report.files[1].name, "20240301.txt");
    EXPECT_EQ(report.files[1].records, 0);
    EXPECT_EQ(report.files[1].lines_after_sort, 2);
    EXPECT_EQ(report.files[2].lines_after_sort, 1);
}

TEST(DaySortUnique, WithoutTheOptionEveryCopyStaysAndNothingMoreIsPrinted)
{
    TempDir dir;
    const std::string a = text_line("240301120000");
    dir.write("20240301.txt", a + a);
    DaySortSetup setup;
    setup.directory = dir.path();
    capture_output();
    EXPECT_EQ(sort_day_files(setup), 0);
    // Without unique, no count line is printed at all, not even a count of zero.
    EXPECT_EQ(captured_output().find("dropped"), std::string::npos);
    // Both copies remain; the file keeps its bytes.
    EXPECT_EQ(dir.read("20240301.txt"), a + a);
}

struct SortFailureCase {
    const char* what;
    int failing_write;           // the write of a sorted file that fails, counted from 1; 0 for none
    bool third_is_directory;     // the third day file cannot be opened for reading
    std::vector<Json> files;     // expected: the report's files
    std::int64_t dropped;        // expected: duplicates_dropped
};

TEST(DaySortReport, AFileTheSortCouldNotStoreHasNoLinesAfterSortAndNoRepeatsDropped)
{
    // Three unsorted day files that the scan wrote, with one, two and three repeats.
    const std::vector<std::string> names = {"20240301.txt", "20240302.txt", "20240303.txt"};
    // day gives two distinct lines, 12:00 then 11:00 (so out of order), followed by `repeats` more
    // copies of the 11:00 line. Sorted with repeats dropped, every such file becomes two lines.
    const auto day = [](const std::string& yymmdd, int repeats) {
        std::string lines = text_line(yymmdd + "120000") + text_line(yymmdd + "110000");
        for (int i = 0; i < repeats; ++i) lines += text_line(yymmdd + "110000");
        return lines;
    };
    const std::vector<std::string> unsorted = {day("240301", 1), day("240302", 2), day("240303", 3)};
    // Expected member for a file that was sorted and stored: its scan records and 2 lines after
    // sort.
    const auto sorted = [](const std::string& name, std::int64_t records) {
        return Json{{"name", name}, {"records", records}, {"lines_after_sort", 2}};
    };
    // Expected member for a file whose sort failed: lines_after_sort null and sort_failed true.
    const auto failed = [](const std::string& name, std::int64_t records) {
        return Json{{"name", name}, {"records", records}, {"lines_after_sort", nullptr}, {"sort_failed", true}};
    };
    // Expected member for a file the sort never reached: lines_after_sort null and no sort_failed
    // member.
    const auto untouched = [](const std::string& name, std::int64_t records) {
        return Json{{"name", name}, {"records", records}, {"lines_after_sort", nullptr}};
    };
    // The sort stops at the first failure. Files after it are left untouched, and only repeats
    // from files stored before it are counted. If the second file fails, only the first file's 1
    // counts. If the third fails or is a directory, 1 + 2 = 3. If none fails, 1 + 2 + 3 = 6.
    const std::vector<SortFailureCase> cases = {
        {"every file stored", 0, false, {sorted(names[0], 3), sorted(names[1], 4), sorted(names[2], 5)}, 6},
        {"the first file not stored", 1, false, {failed(names[0], 3), untouched(names[1], 4), untouched(names[2], 5)}, 0},
        {"the second file not stored", 2, false, {sorted(names[0], 3), failed(names[1], 4), untouched(names[2], 5)}, 1},
        {"the last file not stored", 3, false, {sorted(names[0], 3), sorted(names[1], 4), failed(names[2], 5)}, 3},
        {"the last file not read", 0, true, {sorted(names[0], 3), sorted(names[1], 4), failed(names[2], 5)}, 3},
    };
    for (const SortFailureCase& c : cases) {
        TempDir dir;
        RunReport report;
        // Each file is registered as a scanned day file with 3, 4 and 5 records. The expected JSON
        // keeps those counts whatever happens to the sort.
        for (std::size_t f = 0; f < names.size(); ++f) {
            // A directory under the third name cannot be read as a file, so the sort fails while
            // reading, not while writing.
            if (c.third_is_directory && f == 2)
                std::filesystem::create_directory(dir.path() + "/" + names[f]);
            else
                dir.write(names[f], unsorted[f]);
            ReportFile& file = report.files[report_file_index(report, names[f])];
            file.day_file = true;
            file.records = static_cast<std::int64_t>(f) + 3;
        }
        DaySortSetup setup;
        setup.directory = dir.path();
        setup.unique = true;
        setup.report = &report;
        int writes = 0;
        // writes numbers the writes of sorted files. The && stops the failing write before it
        // reaches the platform. A failing_write of 0 never matches, because the count starts at 1.
        setup.write_file = [&](OutputFile* file, const char* data, std::size_t size) {
            return ++writes != c.failing_write && platform::write_file(file, data, size);
        };
        capture_output();
        // Any failure, in writing or in reading, makes sort_day_files return 1.
        EXPECT_EQ(sort_day_files(setup), c.failing_write == 0 && !c.third_is_directory ? 0 : 1) << c.what;
        captured_output();
        // The files member is compared whole, so a member added or missing, such as sort_failed,
        // also fails the row.
        EXPECT_EQ(Json::parse(report_json(report))["files"], Json(c.files)) << c.what;
        EXPECT_EQ(report.duplicates_dropped, c.dropped) << c.what;
        // What the report calls sorted is sorted; the rest kept their content.
        for (std::size_t f = 0; f < names.size(); ++f) {
            // A non-null lines_after_sort in the expected JSON marks a file that must now hold
            // just its two sorted 38-byte lines.
            const bool stored = !c.files[f]["lines_after_sort"].is_null();
            if (stored) {
                EXPECT_EQ(dir.read(names[f]).size(), 2 * 38u) << c.what << ", " << names[f];
            } else if (!(c.third_is_directory && f == 2)) {
                EXPECT_EQ(dir.read(names[f]), unsorted[f]) << c.what << ", " << names[f];
            }
        }
    }
}

TEST(BinaryScanReport, CountsRecordsPerUploadFileAndTheStampsWritten)
{
    // start and end are the midnights of the range's first and last dates, passed to
    // scan_binary_card as its bounds.
    const std::int64_t start = midnight("20240101");
    const std::int64_t end = midnight("20240131");
    // jan(day, hour) is a stamp that many whole days and hours after jan(1, 0). Below, 2 + (s + r)
    // % 28 spans days 2 to 29, and r % 24 spans hours 0 to 23.
    const auto jan = [](int day, int hour) { return static_cast<std::uint32_t>(1704067200 + (day - 1) * 86400 + hour * 3600); };
    std::vector<Bytes> sectors;
    for (int s = 0; s < 20; ++s) {
        std::vector<Bytes> records;
        for (int r = 0; r < 30; ++r) records.push_back(record(jan(2 + (s + r) % 28, r % 24), 8));
        // Out of range, whatever the time zone: a day before the start.
        records.push_back(record(jan(1, 0) - 86400, 8));
        // Each of the 20 sectors holds 31 records: 30 in range and one a day before the range.
        sectors.push_back(sector_with(records));
    }
    MemoryVolume volume(card_with(sectors));
    TempDir dir;
    FixedClock clock(1717000000);
    // The writer's files carry the identifier "AB12". FixedClock makes whatever the writer reads
    // from the clock the same on every run.
    UploadWriter writer = make_upload_writer("AB12", dir.path(), clock);
    RunReport report;
    // The writer and scan_binary_card are given the same report.
    writer.report = &report;
    ScriptedKeys keys;
    capture_output();
    EXPECT_EQ(scan_binary_card(volume, start, end, keys, writer, {}, &report), 0);
    captured_output();
    // 20 × 31 = 620 records found. 20 × 30 = 600 are in range and written, all into one upload
    // file that is not a day file.
    EXPECT_EQ(report.records_found, 20 * 31);
    EXPECT_EQ(report.records_in_range, 20 * 30);
    EXPECT_EQ(report.records_written, 20 * 30);
    ASSERT_EQ(report.files.size(), 1u);
    EXPECT_EQ(report.files[0].records, 600);
    EXPECT_FALSE(report.files[0].day_file);
    // The report's one file is the only file in the directory.
    EXPECT_EQ(dir.files(), std::vector<std::string>{report.files[0].name});
    // The first record is day 2 at 00:00, from s = 0 and r = 0. The last is day 29 at 23:00, from
    // r = 23 and s = 4, since (4 + 23) % 28 = 27.
    EXPECT_EQ(report.first_record, "20240102000000");
    EXPECT_EQ(report.last_record, "20240129230000");
}

TEST(ReportJson, HasEveryMemberInOrderWithNullsForWhatIsUnknown)
{
    // Every member is given a value except bytes_total_known. Left false, it makes bytes_total
    // null.
    RunReport report;
    report.card_kind = "text";
    report.start_date = "20240301";
    report.end_date = "20240331";
    report.card_given = "E:";
    report.card_opened = "\\\\.\\E:";
    report.bytes_scanned = 4096;
    report.unreadable_sectors = {{1024, 3}, {8192, 1}};
    report.untried_sectors = {{2048, 4}};
    report.records_found = 7;
    report.records_in_range = 6;
    report.records_written = 5;
    report.duplicates_dropped = 2;
    report.crc_mismatches = 1;
    report.files = {{"20240301.txt", 5, true, 9}, {"AB12_20240101000000_00.txt", 4, false, 0}};
    // A day whose records are std::nullopt is written with null records.
    report.days = {{20240301, 9}, {20240302, std::nullopt}};
    report.first_record = "20240301080000";
    report.last_record = "20240301235959";
    report.interrupted = true;
    report.card_lost = true;
    // 1u << 30 is 1073741824, compared as a number below.
    report.card_lost_at = 1u << 30;
    report.exit_code = 1;
    // LocalTime holds seconds and the offset from UTC in seconds, so 3600 is written "+01:00".
    // finished is 754 seconds later, 12 min 34 s. seconds is a separate member and is written as
    // set, 754.25.
    report.started = LocalTime{1797080587, 3600};
    report.finished = LocalTime{1797080587 + 754, 3600};
    report.seconds = 754.25;
    report.arguments = {"E:", "20240301", "20240331", "--report", "r.json", "--unique"};
    // An option whose flag field is true is written as true; otherwise its string value is
    // written.
    report.options = {{"report", false, "r.json"}, {"unique", true, ""}};
    report.output_directory = "D:\\logs";
    report.first_admitted = 1704067200;
    report.last_admitted = 1706659200;
    report.card_size = 7948206080;
    report.card_model = "SD Card";
    report.card_label = "LOGGER";
    const std::string text = report_json(report);
    // The report text ends with a newline.
    ASSERT_EQ(text.back(), '\n');
    const Json json = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // ordered_json keeps members in the order the report wrote them, so this list checks their
    // order as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "card_kind", "start_date", "end_date", "card", "bytes_total",
                                              "bytes_scanned", "unreadable_sectors", "untried_sectors", "records_found",
                                              "records_in_range", "records_written", "duplicates_dropped",
                                              "crc_mismatches", "files", "first_record", "last_record", "interrupted",
                                              "card_lost_at", "exit_code", "started", "finished", "seconds",
                                              "arguments", "identifier", "options", "tool_version", "days",
                                              "output_directory", "time_bounds", "card_size", "card_model",
                                              "card_label"}));
    EXPECT_EQ(json["version"], "1.01");
    // Eight-digit dates come out with dashes. Record stamps come out in ISO form with a T and no
    // zone.
    EXPECT_EQ(json["start_date"], "2024-03-01");
    EXPECT_EQ(json["end_date"], "2024-03-31");
    EXPECT_EQ(json["card"]["given"], "E:");
    EXPECT_EQ(json["card"]["opened"], "\\\\.\\E:");
    // bytes_total is null because bytes_total_known is false.
    EXPECT_TRUE(json["bytes_total"].is_null());
    EXPECT_EQ(json["bytes_scanned"], 4096);
    EXPECT_EQ(json["unreadable_sectors"], Json::parse(R"([{"offset":1024,"count":3},{"offset":8192,"count":1}])"));
    EXPECT_EQ(json["untried_sectors"], Json::parse(R"([{"offset":2048,"count":4}])"));
    // The day file carries lines_after_sort. The upload file, whose day_file is false, has no such
    // member at all.
    EXPECT_EQ(json["files"], Json::parse(R"([{"name":"20240301.txt","records":5,"lines_after_sort":9},
                                             {"name":"AB12_20240101000000_00.txt","records":4}])"));
    EXPECT_EQ(json["days"], Json::parse(R"([{"date":"2024-03-01","records":9},{"date":"2024-03-02","records":null}])"));
    EXPECT_EQ(json["first_record"], "2024-03-01T08:00:00");
    EXPECT_EQ(json["last_record"], "2024-03-01T23:59:59");
    EXPECT_EQ(json["interrupted"], true);
    EXPECT_EQ(json["card_lost_at"], 1u << 30);
    EXPECT_EQ(json["exit_code"], 1);
    EXPECT_EQ(json["started"], "2026-12-12T14:03:07+01:00");
    EXPECT_EQ(json["finished"], "2026-12-12T14:15:41+01:00");
    EXPECT_EQ(json["seconds"], 754.25);
    EXPECT_EQ(json["arguments"], Json::parse(R"(["E:", "20240301", "20240331", "--report", "r.json", "--unique"])"));
    // identifier is null because identifier_given was left false.
    EXPECT_TRUE(json["identifier"].is_null());
    // Comparing the dump checks order and types together: the report option stays a string and
    // unique is a boolean.
    EXPECT_EQ(json["options"].dump(), R"({"report":"r.json","unique":true})");
    EXPECT_EQ(json["tool_version"], "1.01");
    EXPECT_EQ(json["output_directory"], "D:\\logs");
    // time_bounds is written from first_admitted and last_admitted as UTC text without a zone.
    EXPECT_EQ(json["time_bounds"], Json::parse(R"({"first":"2024-01-01T00:00:00","last":"2024-01-31T00:00:00"})"));
    EXPECT_EQ(json["card_size"], 7948206080u);
    EXPECT_EQ(json["card_model"], "SD Card");
    EXPECT_EQ(json["card_label"], "LOGGER");

    // A default report with only a known total: null for unknown stamps and for the loss offset,
    // empty arrays, and an empty options object.
    RunReport empty;
    empty.bytes_total_known = true;
    // 1ull << 36 exceeds 32 bits, so the total must be written as a 64-bit number.
    empty.bytes_total = 1ull << 36;
    const Json bare = Json::parse(report_json(empty));
    EXPECT_EQ(bare["bytes_total"], 1ull << 36);
    EXPECT_TRUE(bare["first_record"].is_null());
    EXPECT_TRUE(bare["last_record"].is_null());
    EXPECT_TRUE(bare["card_lost_at"].is_null());
    EXPECT_EQ(bare["files"], Json::array());
    EXPECT_EQ(bare["days"], Json::array());
    EXPECT_EQ(bare["arguments"], Json::array());
    EXPECT_EQ(bare["options"], Json::object());
    // What the system did not tell is left out, not given as null.
    for (const char* member : {"time_bounds", "card_size", "card_model", "card_label"})
        EXPECT_FALSE(bare.contains(member)) << member;
}

// A run with --image gives the finished image's SHA-256 after every other member, null when the image has
// none; a run without an image has no such member.
TEST(ReportJson, AnImageGivesItsDigestAfterTheOtherMembers)
{
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // One row: a label, whether an image was made, its digest text, and the expected member.
    struct Case {
        const char* name;
        bool image_made;
        std::string sha256;
        Json expected;  // null for none; a discarded value for no member
    };
    // An image made but without a digest (empty sha256) gives null. No image gives no member at
    // all, which the table marks with a discarded JSON value.
    const std::vector<Case> cases = {
        {"an image written whole", true, digest, Json(digest)},
        {"an image not written whole", true, "", Json(nullptr)},
        {"no image", false, "", Json(Json::value_t::discarded)},
    };
    for (const Case& c : cases) {
        RunReport report;
        // The card facts are set so that card_label is present, and image_sha256 can be checked to
        // come right after it.
        report.card_size = 4096;
        report.card_model = "SD Card";
        report.card_label = "LOGGER";
        report.image_made = c.image_made;
        report.image_sha256 = c.sha256;
        const Json json = Json::parse(report_json(report));
        // A discarded expectation means "no member", checked with contains instead of by value.
        if (c.expected.is_discarded()) {
            EXPECT_FALSE(json.contains("image_sha256")) << c.name;
            continue;
        }
        EXPECT_EQ(json["image_sha256"], c.expected) << c.name;
        std::vector<std::string> keys;
        for (const auto& item : json.items()) keys.push_back(item.key());
        ASSERT_GE(keys.size(), 2u) << c.name;
        EXPECT_EQ(keys[keys.size() - 2], "card_label") << c.name;
        EXPECT_EQ(keys.back(), "image_sha256") << c.name;
    }
}

TEST(ReportJson, ACardSampledForTheRangeGivesItsStretchesAndWhenTheyWereRead)
{
    RunReport report;
    report.image_made = true;
    // image_made alone does not produce range_first; it appears only once the range was sampled.
    EXPECT_FALSE(Json::parse(report_json(report)).contains("range_first"));
    // The steady-clock values are milliseconds. (12500 − 10000) / 1000 = 2.5 seconds to the
    // sample, and (14250 − 10000) / 1000 = 4.25 to the end of reading.
    report.started_steady = 10000;
    report.range_sampled = true;
    report.range_read_first = true;
    // Each stretch is a byte offset and a length, written as offset and bytes.
    report.range_stretches = {{1048576, 65536}, {8388608, 196608}};
    report.range_sampled_at = 12500;
    report.range_done_at = 14250;
    Json json = Json::parse(report_json(report));
    EXPECT_EQ(json["range_first"], Json::parse(R"({"stretches": [{"offset": 1048576, "bytes": 65536},
        {"offset": 8388608, "bytes": 196608}], "read_first": true, "sampled_at_seconds": 2.5,
        "read_by_seconds": 4.25})"));
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // range_first comes after every other member.
    EXPECT_EQ(keys.back(), "range_first");
    // The card dropped out before the stretches were all read.
    report.range_done_at = -1;
    json = Json::parse(report_json(report));
    EXPECT_TRUE(json["range_first"]["read_by_seconds"].is_null());
}

TEST(ReportJson, ABinaryCardNamesItsIdentifier)
{
    RunReport report;
    report.card_kind = "binary";
    report.identifier_given = true;
    report.identifier = "AB12";
    // An offset of −12600 seconds is −3 h 30 min, written "-03:30".
    report.started = LocalTime{1709251199, -12600};
    report.finished = report.started;
    const Json json = Json::parse(report_json(report));
    EXPECT_EQ(json["identifier"], "AB12");
    EXPECT_EQ(json["started"], "2024-02-29T20:29:59-03:30");
    EXPECT_EQ(json["finished"], json["started"]);
    // seconds was not set, so its default 0 is written even though both times are given.
    EXPECT_EQ(json["seconds"], 0);
}

// A continued run gives the totals of its image before it and after it, between its own figures and its exit
// code; a run that did not continue has no such member.
TEST(ReportJson, AContinuedRunGivesTheTotalsOfEveryRun)
{
    RunReport report;
    report.continued = true;
    // MapTotals fields, in the order the dump shows them: total, read, untried, failed,
    // unreadable. Earlier runs read 56 and left 72 untried of 128. All runs together read 120,
    // with 3 failed and 5 unreadable, again of 128.
    report.earlier_runs = MapTotals{128, 56, 72, 0, 0};
    report.all_runs = MapTotals{128, 120, 0, 3, 5};
    const Json json = Json::parse(report_json(report));
    EXPECT_EQ(json["continued"].dump(),
              R"({"earlier_runs":{"bytes_total":128,"bytes_read":56,"bytes_untried":72,"bytes_failed":0,)"
              R"("bytes_unreadable":0},"all_runs":{"bytes_total":128,"bytes_read":120,"bytes_untried":0,)"
              R"("bytes_failed":3,"bytes_unreadable":5}})");
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // at gives a key's position in the report's order, or the number of keys when the key is
    // absent.
    const auto at = [&keys](const char* key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
    EXPECT_EQ(at("continued"), at("card_lost_at") + 1);
    EXPECT_EQ(at("exit_code"), at("continued") + 1);
    EXPECT_EQ(at("days"), at("tool_version") + 1);
    // The members added after the days follow them; a report without a card's facts ends with its directory.
    EXPECT_EQ(at("output_directory"), at("days") + 1);
    EXPECT_EQ(keys.back(), "output_directory");
    // A default report has continued false and writes no such member.
    EXPECT_FALSE(Json::parse(report_json(RunReport{})).contains("continued"));
}

struct GivenOptionsCase {
    std::vector<const char*> argv;
    std::string options;  // given_options as JSON
};

TEST(ReportOptions, OnlyThoseGivenInTheOrderOfTheHelp)
{
    // Options come out in one fixed order whatever order they were typed in: -C's value as
    // output_dir, then report, then unique. The --report=r.json form is read like a separate
    // value. Positional arguments, including the identifier, add nothing.
    const std::vector<GivenOptionsCase> cases = {
        {{"RecoverQelSD", "E:", "20240301", "20240331"}, "{}"},
        {{"RecoverQelSD", "--unique", "E:", "20240301", "-C", "out", "20240331", "--report=r.json"},
         R"({"output_dir":"out","report":"r.json","unique":true})"},
        {{"RecoverQelSD", "E:", "20240101", "20240131", "AB12", "--image", "c.img", "--continue", "--check-crc"},
         R"({"image":"c.img","continue":true,"check_crc":true})"},
        {{"RecoverQelSD", "--mapfile", "m.map", "E:", "20240101", "20240131"}, R"({"mapfile":"m.map"})"},
    };
    for (const GivenOptionsCase& c : cases) {
        const ParsedCommandLine parsed = parse_command_line(static_cast<int>(c.argv.size()), c.argv.data());
        RunReport report;
        // given_options turns the parsed options into the report's list of only those the command
        // line set.
        report.options = given_options(parsed.options);
        // argv[1] labels the row in a failure message.
        EXPECT_EQ(Json::parse(report_json(report))["options"].dump(), c.options) << c.argv[1];
    }
}

TEST(ReportJson, IsStoredByRenamingANewFileOverTheOld)
{
    TempDir dir;
    const std::string path = dir.path() + "/report.json";
    dir.write("report.json", "old");
    RunReport report;
    report.exit_code = 3;
    // On success only report.json remains, its old text replaced, with no new file left beside it.
    EXPECT_TRUE(write_report_file(path, report));
    EXPECT_EQ(dir.files(), std::vector<std::string>{"report.json"});
    EXPECT_EQ(Json::parse(dir.read("report.json"))["exit_code"], 3);
    // A report in a directory that does not exist cannot be stored, and write_report_file returns
    // false.
    EXPECT_FALSE(write_report_file(dir.path() + "/missing/report.json", report));
}

// The new file is always one the run creates: a file of its name, left by a killed run or anyone's (the
// card image itself), is neither written over nor deleted, whether the report is stored or not.
TEST(ReportJson, NeverWritesOverOrDeletesAFileOfItsNewFilesName)
{
    TempDir dir;
    const std::string path = dir.path() + "/report.json";
    // Files already sit under the report's new-file name and the next numbered name. Storing must
    // succeed and leave both as they were.
    dir.write("report.json.new", "the card");
    dir.write("report.json.new1", "a leftover");
    RunReport report;
    report.exit_code = 3;
    EXPECT_TRUE(write_report_file(path, report));
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"report.json", "report.json.new", "report.json.new1"}));
    EXPECT_EQ(Json::parse(dir.read("report.json"))["exit_code"], 3);
    EXPECT_EQ(dir.read("report.json.new"), "the card");
    EXPECT_EQ(dir.read("report.json.new1"), "a leftover");
    // Where the report cannot take its place (a directory of its name), only the new file made for it goes.
    std::filesystem::create_directory(dir.path() + "/blocked.json");
    dir.write("blocked.json.new", "the card");
    EXPECT_FALSE(write_report_file(dir.path() + "/blocked.json", report));
    EXPECT_EQ(dir.read("blocked.json.new"), "the card");
    // With .new taken, no file of the next numbered name is left behind after the report fails to
    // take its place.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/blocked.json.new1"));
}

TEST(ReportOptions, AreParsedWithTheirValues)
{
    const char* argv[] = {"RecoverQelSD", "-C", "out", "--report=r.json", "E", "--unique", "--check-crc",
                          "20240101", "20240131", "--output-dir", "later"};
    // 11 is the length of argv.
    const ParsedCommandLine parsed = parse_command_line(11, argv);
    // An empty invalid_option means every argument was accepted.
    EXPECT_EQ(parsed.invalid_option, "");
    EXPECT_EQ(parsed.options.report_path, "r.json");
    // -C and --output-dir set the same value; the later one, "later", wins.
    EXPECT_EQ(parsed.options.output_dir, "later");
    EXPECT_TRUE(parsed.options.unique);
    EXPECT_TRUE(parsed.options.check_crc);
    EXPECT_FALSE(parsed.options.list);
    // The positional list includes the program name: it, "E" and the two dates make 4.
    EXPECT_EQ(parsed.positional.size(), 4u);
    // -C takes its value only as the next argument.
    const char* glued[] = {"RecoverQelSD", "-Cout", "E"};
    const ParsedCommandLine other = parse_command_line(3, glued);
    // "-Cout" is not split. It stays a positional argument, output_dir stays empty, and the count
    // of 3 includes it and the program name.
    EXPECT_EQ(other.options.output_dir, "");
    EXPECT_EQ(other.positional.size(), 3u);
    const char* missing[] = {"RecoverQelSD", "E", "-C"};
    // -C as the last argument has no value, so it is named as the invalid option.
    EXPECT_EQ(parse_command_line(3, missing).invalid_option, "-C");
}

std::string run(std::vector<const char*> args, int& code)
{
    // Prepends the program name, so callers list only the arguments that follow it.
    args.insert(args.begin(), "RecoverQelSD");
    capture_output();
    code = run_program(static_cast<int>(args.size()), args.data());
    return captured_output();
}

// The banner each run prints first, followed by an empty line.
const std::string banner = "RecoverQelSD V1.01 - recovers logged records from data logger SD cards\n\n";

TEST(ReportOptions, HelpDescribesThem)
{
    int code = 1;
    // --help exits with code 0.
    const std::string help = run({"--help"}, code);
    EXPECT_EQ(code, 0);
    // Each option must appear indented by two spaces and followed by a space, as at the start of a
    // help line.
    for (const char* option : {"-C, --output-dir DIR", "--report FILE", "--unique", "--check-crc", "--list"})
        EXPECT_NE(help.find(std::string("  ") + option + " "), std::string::npos) << option;
}

TEST(ReportOptions, AreRefusedWhereTheyCannotApplyBeforeAnythingIsRead)
{
    TempDir dir;
    dir.write("card.img", text_line("240301120000"));
    const std::string card = dir.path() + "/card.img";
    const std::string report = dir.path() + "/r.json";
    int code = 0;
    // With a fourth positional argument, the identifier, --unique is refused at once, even though
    // a report was asked for.
    EXPECT_EQ(run({card.c_str(), "20240101", "20240131", "AB12", "--unique", "--report", report.c_str()}, code),
              banner + "Invalid option '--unique'.\n");
    EXPECT_EQ(code, 1);
    const std::string missing = dir.path() + "/nowhere";
    // A missing output directory is refused, and its path is named in the message.
    EXPECT_EQ(run({"-C", missing.c_str(), card.c_str(), "20240301", "20240331", "--report", report.c_str()}, code),
              banner + "Cannot open output directory '" + missing + "'.\n");
    EXPECT_EQ(code, 1);
    // A file is no directory.
    EXPECT_EQ(run({"-C", card.c_str(), card.c_str(), "20240301", "20240331"}, code),
              banner + "Cannot open output directory '" + card + "'.\n");
    // None of the three refused runs left a report or an output file beside the card.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"card.img"});
}

TEST(ReportOptions, AReportThatCannotBeWrittenMakesTheExitCodeOne)
{
    TempDir dir;
    dir.write("card.img", text_line("240301120000"));
    const std::string card = dir.path() + "/card.img";
    // A directory in the report's place is found only when the report is written, after the recovery.
    const std::string report = dir.path() + "/r.json";
    std::filesystem::create_directory(report);
    int code = 0;
    std::string console = run({"-C", dir.path().c_str(), card.c_str(), "20240301", "20240331", "--report",
                               report.c_str()},
                              code);
    // The recovery itself succeeds and writes its day file; only the report that could not be
    // stored sets the exit code to 1.
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(console.ends_with("Finished.      \nCannot write report file.\n")) << console;
    EXPECT_EQ(dir.read("20240301.txt"), text_line("240301120000"));
    // A report in a directory that does not exist is refused before the card is read.
    TempDir other;
    const std::string missing = other.path() + "/missing/r.json";
    console = run({"-C", other.path().c_str(), card.c_str(), "20240301", "20240331", "--report", missing.c_str()},
                  code);
    EXPECT_EQ(code, 1);
    // The empty line before the message comes where the recovery output would be, and no day file
    // appears in other.
    EXPECT_TRUE(console.ends_with("\n\nCannot write report file.\n")) << console;
    EXPECT_TRUE(other.files().empty());
}

TEST(DriveList, OneLineWithWhatIsKnown)
{
    DriveInfo letter;
    letter.path = "E:";
    letter.type = "removable";
    letter.size_known = true;
    // 7948206080 / 2^30 ≈ 7.402, printed as "7.40 GiB".
    letter.size = 7948206080;
    // removable 1 prints "removable" and 0 prints "not removable". Left at its default, it prints
    // nothing, as the first disk line shows.
    letter.removable = 1;
    letter.label = "LOGGER";
    letter.file_system = "FAT32";
    EXPECT_EQ(drive_line(letter), "E:                   removable      7.40 GiB  removable, label \"LOGGER\", FAT32");
    DriveInfo disk;
    disk.path = "\\\\.\\PhysicalDrive1";
    disk.type = "disk";
    // Without a known size the size column reads "size unknown", and with nothing else set no
    // details follow.
    EXPECT_EQ(drive_line(disk), "\\\\.\\PhysicalDrive1   disk       size unknown");
    disk.size_known = true;
    disk.size = 512;
    disk.removable = 0;
    disk.model = "SD Card";
    // A size of 512 is printed in bytes, not GiB, and the model follows the removable item.
    EXPECT_EQ(drive_line(disk), "\\\\.\\PhysicalDrive1   disk          512 bytes  not removable, model \"SD Card\"");
    // Each mount point adds its own "mounted at" item after the model.
    disk.mount_points = {"E:", "F:"};
    EXPECT_EQ(drive_line(disk),
              "\\\\.\\PhysicalDrive1   disk          512 bytes  not removable, model \"SD Card\", mounted at E:, "
              "mounted at F:");
}

TEST(DriveList, DevicesOfNoBytesAreLeftOut)
{
    DriveInfo drive;
    EXPECT_TRUE(worth_listing(drive));  // size unknown: it may hold a card
    drive.size_known = true;
    // A known size of 0 leaves the device out; 512 lets it in.
    EXPECT_FALSE(worth_listing(drive));
    drive.size = 512;
    EXPECT_TRUE(worth_listing(drive));
}

struct FileOrderCase {
    const char* what;
    std::vector<std::string> opened;  // the names in the order the run met them
    std::vector<std::string> listed;  // expected: the report's names
};

TEST(ReportJson, ListsTheFilesInNameOrderWhateverOrderTheRunMetThem)
{
    const std::vector<FileOrderCase> cases = {
        {"none", {}, {}},
        {"days met backwards", {"20240303.txt", "20240302.txt", "20240301.txt"},
         {"20240301.txt", "20240302.txt", "20240303.txt"}},
        {"across a year", {"20240101.txt", "20231231.txt"}, {"20231231.txt", "20240101.txt"}},
        {"the sort's files after the scan's", {"20240305.txt", "20240301.txt", "20240302.txt"},
         {"20240301.txt", "20240302.txt", "20240305.txt"}},
        {"upload files", {"AB12_20240101000000_01.txt", "AB12_20240101000000_00.txt"},
         {"AB12_20240101000000_00.txt", "AB12_20240101000000_01.txt"}},
    };
    // records i + 1 tags each file with the order it was met in, so the JSON check can tell the
    // figures moved along with their names.
    for (const FileOrderCase& c : cases) {
        RunReport report;
        // The "across a year" row shows the order is by name text: the earlier year's name sorts
        // first even though it was met second.
        for (std::size_t i = 0; i < c.opened.size(); ++i)
            report.files[report_file_index(report, c.opened[i])].records = static_cast<std::int64_t>(i) + 1;
        const Json files = Json::parse(report_json(report))["files"];
        std::vector<std::string> names;
        for (const Json& file : files) {
            names.push_back(file["name"]);
            // Each keeps its own figures as it moves.
            const auto at = std::find(c.opened.begin(), c.opened.end(), names.back()) - c.opened.begin();
            EXPECT_EQ(file["records"], at + 1) << c.what << ", " << names.back();
        }
        EXPECT_EQ(names, c.listed) << c.what;
        // The report's own list keeps the order the run met them in, which its index refers to.
        for (std::size_t i = 0; i < c.opened.size(); ++i) EXPECT_EQ(report.files[i].name, c.opened[i]) << c.what;
    }
}

TEST(TextScanReport, AScanOfDaysOutOfOrderReportsItsDayFilesInNameOrder)
{
    // The third day's line comes first on the card. Its file is therefore met first and holds
    // index 0 in report.files, while the JSON lists it last.
    const std::string card = text_line("240303120000") + text_line("240301120000") + text_line("240301130000") +
                             text_line("240302120000");
    TempDir dir;
    RunReport report;
    TextScanSetup setup;
    setup.report = &report;
    int code = 1;
    scan_text(card, dir, setup, code);
    ASSERT_EQ(report.files.size(), 3u);
    EXPECT_EQ(report.files[0].name, "20240303.txt");
    const Json files = Json::parse(report_json(report))["files"];
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]["name"], "20240301.txt");
    EXPECT_EQ(files[0]["records"], 2);
    EXPECT_EQ(files[1]["name"], "20240302.txt");
    EXPECT_EQ(files[1]["records"], 1);
    EXPECT_EQ(files[2]["name"], "20240303.txt");
    EXPECT_EQ(files[2]["records"], 1);
}

// The canonical form of the existing directory `path`, as a report names it.
std::string real_directory(const std::string& path) { return std::filesystem::canonical(path).string(); }

// `path` relative to the current directory; where none leads there (on Windows, another drive), `path` itself.
std::string relative_if_any(const std::string& path)
{
    // std::filesystem::relative gives an empty path when no relative path exists.
    const std::string relative = std::filesystem::relative(path).string();
    return relative.empty() ? path : relative;
}

TEST(AbsoluteDirectory, NamesTheDirectoryFromTheRootWithoutDotsOrATrailingSeparator)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/a/b");
    // A path to the temporary directory relative to the current one, used to build inputs resolved
    // from the current directory.
    const std::string relative = relative_if_any(dir.path());
    struct Case {
        std::string given;
        std::string expected;
    };
    // An empty string names the current directory, and a trailing separator is dropped. "a/./b/.."
    // resolves to a, and relative inputs resolve against the current directory. Each result is
    // compared with the canonical path.
    const Case cases[] = {
        {"", real_directory(".")},
        {dir.path(), real_directory(dir.path())},
        {dir.path() + "/a/b/", real_directory(dir.path() + "/a/b")},
        {dir.path() + "/a/./b/..", real_directory(dir.path() + "/a")},
        {relative + "/a", real_directory(dir.path() + "/a")},
        {relative + "/a/b/../..", real_directory(dir.path())},
        {".", real_directory(".")},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::absolute_directory(c.given), c.expected) << c.given;
}

struct DriveMatchCase {
    const char* card;        // the card as opened
    const char* drive;       // expected: the path of the drive found; nullptr for none
};

TEST(CardDrive, FindsTheListedDriveTheCardOpens)
{
    std::vector<DriveInfo> drives(4);
    drives[0].path = "E:";
    drives[1].path = "\\\\.\\PhysicalDrive1";
    drives[2].path = "/dev/sdb";
    drives[3].path = "/dev/sdb1";
    // In source, "\\\\.\\E:" is \\.\E:, the device form of a drive letter; it matches the listed
    // letter E:, while F: is not listed. /dev/sdb and /dev/sdb1 each match only themselves, so
    // matching is not by prefix. An image file matches no drive.
    const DriveMatchCase cases[] = {
        {"\\\\.\\E:", "E:"},
        {"\\\\.\\F:", nullptr},
        {"\\\\.\\PhysicalDrive1", "\\\\.\\PhysicalDrive1"},
        {"/dev/sdb1", "/dev/sdb1"},
        {"/dev/sdb", "/dev/sdb"},
        {"/dev/sdc", nullptr},
        {"card.img", nullptr},
    };
    for (const DriveMatchCase& c : cases) {
        const DriveInfo* found = card_drive(drives, c.card);
        if (c.drive == nullptr) {
            EXPECT_EQ(found, nullptr) << c.card;
        } else {
            ASSERT_NE(found, nullptr) << c.card;
            EXPECT_EQ(found->path, c.drive) << c.card;
        }
    }
}

TEST(CardDrive, OnWindowsAPhysicalDriveIsADeviceFoundInAnyCase)
{
    StorageDevice volume;
    // Without C: as a device the system has no drive letters, so the test is skipped.
    if (!platform::card_device("\\\\.\\C:", volume)) GTEST_SKIP() << "no drive letters on this system";
    StorageDevice disk;
    // A PhysicalDrive name with a number is taken as a device.
    ASSERT_TRUE(platform::card_device("\\\\.\\PhysicalDrive1", disk));
    // The report asks the drive list of a card that is a device: a whole disk is one, named in any case.
    struct Case {
        const char* card;
        bool device;
        const char* drive;  // expected: the path of the drive found; nullptr for none
    };
    // Names that differ only in case find the listed drive. "PHYSICALDRIVE12" finds
    // PhysicalDrive12, not PhysicalDrive1, so the number is compared whole. PhysicalDrive2 is a
    // device but is not listed. Without a number, or with a letter in its place, the name is no
    // device and finds nothing.
    const Case cases[] = {
        {"\\\\.\\PhysicalDrive1", true, "\\\\.\\PhysicalDrive1"},
        {"\\\\.\\physicaldrive1", true, "\\\\.\\PhysicalDrive1"},
        {"\\\\.\\PHYSICALDRIVE12", true, "\\\\.\\PhysicalDrive12"},
        {"\\\\.\\PhysicalDrive2", true, nullptr},
        {"\\\\.\\PhysicalDrive", false, nullptr},
        {"\\\\.\\PhysicalDriveX", false, nullptr},
    };
    std::vector<DriveInfo> drives(3);
    drives[0].path = "E:";
    drives[1].path = "\\\\.\\PhysicalDrive1";
    drives[1].model = "SD Card";
    drives[2].path = "\\\\.\\PhysicalDrive12";
    for (const Case& c : cases) {
        StorageDevice device;
        EXPECT_EQ(platform::card_device(c.card, device), c.device) << c.card;
        const DriveInfo* found = card_drive(drives, c.card);
        if (c.drive == nullptr) {
            EXPECT_EQ(found, nullptr) << c.card;
        } else {
            ASSERT_NE(found, nullptr) << c.card;
            EXPECT_EQ(found->path, c.drive) << c.card;
        }
    }
    // A whole disk holds no directory by its name: outputs are not refused as lying on it.
    StorageDevice place;
    ASSERT_TRUE(platform::directory_device(".", place));
    EXPECT_FALSE(lies_on_card(disk, place));
}

TEST(CardDrive, FindsADeviceNamedThroughALinkToIt)
{
    // Any block device of the machine will do; a link to it names the same device.
    std::string device;
    // Takes the first block device in /dev. The error_code overload keeps an unreadable entry from
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
        std::error_code error;
        if (entry.is_block_file(error)) {
            device = entry.path().string();
            break;
        }
    }
    if (device.empty()) GTEST_SKIP() << "no block device here";
    TempDir dir;
    const std::string link = dir.path() + "/card";
    // A link in the temporary directory that names the device.
    std::filesystem::create_symlink(device, link);
    std::vector<DriveInfo> drives(2);
    drives[0].path = "/dev/null";
    drives[1].path = device;
    // card_drive must follow the link to find the second entry, not /dev/null.
    const DriveInfo* found = card_drive(drives, link);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->path, device);
    // A path that does not exist finds no drive.
    EXPECT_EQ(card_drive(drives, dir.path() + "/missing"), nullptr);
}

// The UTC time of `seconds` as the report writes it, by the C library's own conversion.
std::string utc_text(std::int64_t seconds)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm fields{};
    fields = *std::gmtime(&time);  // one thread: the static result is not shared
    char text[32];
    // The format has no zone, matching how time_bounds is written.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    return text;
}

TEST(ReportRun, ABinaryCardTellsItsDirectoryAdmittedTimesAndSize)
{
    // Midnights of the range's dates in the zone's standard time: the first and last times the scan admits.
    for (const char* zone : {"UTC0", "EST5EDT", "JST-9", "NPT-5:45"}) {
        // Each pass runs under one of the listed zones, held by in_zone for that pass. NPT-5:45
        // brings an offset with minutes.
        TimeZone in_zone(zone);
        TempDir dir;
        // A single record one minute after the midnight of a day inside the range, as midnight
        // gives it in the zone in force.
        const Bytes card = card_with({sector_with({record(static_cast<std::uint32_t>(midnight("20240110")) + 60, 8)})});
        dir.write("card.img", std::string(card.begin(), card.end()));
        std::filesystem::create_directories(dir.path() + "/out");
        std::filesystem::create_directories(dir.path() + "/other");
        const std::string card_path = dir.path() + "/card.img";
        // Given through another directory and back, relative to the current one.
        const std::string out = relative_if_any(dir.path()) + "/other/../out";
        const std::string report_path = dir.path() + "/r.json";
        int code = 1;
        run({card_path.c_str(), "20240101", "20240131", "AB12", "-C", out.c_str(), "--report", report_path.c_str()},
            code);
        EXPECT_EQ(code, 0) << zone;
        const Json json = Json::parse(dir.read("r.json"));
        EXPECT_EQ(json["output_directory"], real_directory(dir.path() + "/out")) << zone;
        // The expected bounds are the range's midnights converted to UTC by gmtime, so they follow
        // the zone of each pass.
        EXPECT_EQ(json["time_bounds"]["first"], utc_text(midnight("20240101"))) << zone;
        EXPECT_EQ(json["time_bounds"]["last"], utc_text(midnight("20240131"))) << zone;
        // card_size is the image file's byte count; no drive facts come from a listing.
        EXPECT_EQ(json["card_size"], card.size()) << zone;
        // An image file is no drive: nothing of a listing.
        EXPECT_FALSE(json.contains("card_model")) << zone;
        EXPECT_FALSE(json.contains("card_label")) << zone;
        EXPECT_EQ(json["records_written"], 1) << zone;
    }
}

TEST(ReportRun, ATextCardHasNoAdmittedTimes)
{
    TempDir dir;
    dir.write("card.img", text_line("240301120000"));
    const std::string card = dir.path() + "/card.img";
    const std::string report = dir.path() + "/r.json";
    int code = 1;
    run({"-C", dir.path().c_str(), card.c_str(), "20240301", "20240331", "--report", report.c_str()}, code);
    EXPECT_EQ(code, 0);
    const Json json = Json::parse(dir.read("r.json"));
    EXPECT_EQ(json["output_directory"], real_directory(dir.path()));
    // A text card run has no admitted times, so time_bounds is left out.
    EXPECT_FALSE(json.contains("time_bounds"));
    // The card is one 38-byte line.
    EXPECT_EQ(json["card_size"], 38);
}

}  // namespace
