// The progress line: the plain mebibyte figures where the output is no terminal, and on a terminal
// the one line with position, percent, rate, time left and unreadable sectors, paced by a clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binarycard/sector_scan.h"
#include "services/card_reader.h"
#include "services/console.h"
#include "services/dates.h"
#include "services/progress_line.h"
#include "tests/test_support.h"
#include "textcard/text_scan.h"

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A steady clock in milliseconds that reads what the test set.
class ManualClock final : public Clock {
public:
    std::int64_t now() override { return time; }
    std::int64_t time = 0;
};

// A terminal line on `clock` whose drawings are kept with the time each was made.
struct DrawnLines {
    ManualClock clock;
    std::vector<std::string> lines;
    std::vector<std::int64_t> times;
    ProgressLine line;
    DrawnLines()
    {
        line = make_progress_line(true, clock, [this](const std::string& text) {
            lines.push_back(text);
            times.push_back(clock.time);
        });
    }
};

// A reader of a volume of `length` bytes (unknown when 0), from `start`.
CardReader reader_of(std::uint64_t length, std::uint64_t start = 0)
{
    CardReader reader;
    reader.start = start;
    reader.length = length;
    reader.length_known = length != 0;
    return reader;
}

struct FormatCase {
    const char* what;
    ProgressFigures figures;
    std::string line;
};

TEST(ProgressLineFormat, ShowsWhatIsKnownOnOneLine)
{
    const auto figures = [](std::uint64_t position, bool total_known, std::uint64_t total, bool rate_known, double rate,
                            std::int64_t unreadable, int later_pass = 0, std::uint64_t left = 0) {
        return ProgressFigures{position, total_known, total, rate_known, rate, unreadable, later_pass, left};
    };
    const std::vector<FormatCase> cases = {
        {"size, percent, rate, time left", figures(14000 * mib, true, 30436 * mib, true, 21.3 * mib, 0),
         "14000 / 30436 MB   45%  21.3 MB/s  12:52 left  0 unreadable sectors"},
        {"hours left, one sector", figures(100 * mib, true, 40000 * mib, true, 3.5 * mib, 1),
         "100 / 40000 MB    0%  3.5 MB/s  3:10:00 left  1 unreadable sector"},
        {"fast reads in whole MB/s", figures(512 * mib, true, 1024 * mib, true, 128.4 * mib, 2),
         "512 / 1024 MB   50%  128 MB/s  0:04 left  2 unreadable sectors"},
        {"no rate yet: no time left", figures(1 * mib, true, 100 * mib, false, 0, 0),
         "1 / 100 MB    1%  0 unreadable sectors"},
        {"a stalled read: no time left", figures(3 * mib, true, 100 * mib, true, 0, 7),
         "3 / 100 MB    3%  0.0 MB/s  7 unreadable sectors"},
        {"unknown length: MB and rate", figures(14000 * mib, false, 0, true, 21.3 * mib, 3),
         "14000 MB  21.3 MB/s  3 unreadable sectors"},
        {"the end", figures(30436 * mib + 1, true, 30436 * mib, true, 20 * mib, 0),
         "30436 / 30436 MB  100%  20.0 MB/s  0:00 left  0 unreadable sectors"},
        {"skipped areas", figures(0, true, 100 * mib, false, 0, 12, 2, 3 * mib + mib / 2),
         "Reading again skipped areas: 3.5 MB left  12 unreadable sectors"},
        {"trimming", figures(0, true, 100 * mib, false, 0, 12, 3, 6144),
         "Reading again edges of failed areas: 0.0 MB left  12 unreadable sectors"},
        {"scraping", figures(0, true, 100 * mib, false, 0, 40, 4, 20 * 512 * 1024),
         "Reading again failed sectors one by one: 10.0 MB left  40 unreadable sectors"},
    };
    for (const FormatCase& c : cases) EXPECT_EQ(format_progress(c.figures), c.line) << c.what;
}

TEST(ProgressLineFormat, NeverWiderThanTheLine)
{
    const ProgressFigures huge{std::uint64_t{1} << 52, true, std::uint64_t{1} << 53, true, 1.0, 123456789012, 0, 0};
    const std::string line = format_progress(huge);
    EXPECT_LE(line.size(), progress_line_width);
    // Room is found by the shorter word before anything is cut.
    const ProgressFigures wide{1000000 * mib, true, 1907729 * mib, true, 99.9 * mib, 123456789, 0, 0};
    EXPECT_EQ(format_progress(wide), "1000000 / 1907729 MB   52%  99.9 MB/s  2:31:26 left  123456789 unreadable");
    EXPECT_LE(format_progress(wide).size(), progress_line_width);
    for (const ProgressFigures& figures : {huge, wide}) EXPECT_EQ(format_progress(figures).find_first_of("\r\n"), std::string::npos);
}

TEST(ProgressLinePacing, RedrawsAtMostEveryQuarterSecond)
{
    DrawnLines drawn;
    const CardReader reader = reader_of(1000 * mib);
    for (int step = 1; step <= 11; ++step) {
        drawn.clock.time = (step - 1) * 100;
        progress_step(drawn.line, reader, step * mib, step);
    }
    EXPECT_EQ(drawn.times, (std::vector<std::int64_t>{0, 300, 600, 900}));
    // The last figures are drawn when the pass ends, however recent the last drawing.
    drawn.clock.time = 1000;
    progress_settle(drawn.line, reader, 12 * mib);
    ASSERT_EQ(drawn.lines.size(), 5u);
    EXPECT_EQ(drawn.lines.back().substr(0, 16), "12 / 1000 MB    ");
}

TEST(ProgressLinePacing, RateFollowsTheLastSeconds)
{
    DrawnLines drawn;
    const CardReader reader = reader_of(10000 * mib);
    std::uint64_t position = 0;
    // Ten seconds at 40 MB/s, then six at 2 MB/s, a step every quarter second.
    for (int quarter = 1; quarter <= 64; ++quarter) {
        drawn.clock.time = quarter * 250;
        position += quarter <= 40 ? 10 * mib : mib / 2;
        progress_step(drawn.line, reader, position, static_cast<int>(position >> 20));
    }
    ASSERT_EQ(drawn.lines.size(), 64u);
    EXPECT_NE(drawn.lines[39].find(" 40.0 MB/s "), std::string::npos) << drawn.lines[39];
    EXPECT_NE(drawn.lines[63].find(" 2.0 MB/s "), std::string::npos) << drawn.lines[63];
    // 412 MB passed of 10000 at 2 MB/s: 4794 seconds left.
    EXPECT_NE(drawn.lines[63].find(" 1:19:54 left "), std::string::npos) << drawn.lines[63];
}

TEST(ProgressLineReader, CountsTheUnreadableSectorsAndWhatTheLaterPassesHaveLeft)
{
    DrawnLines drawn;
    CardReader reader = reader_of(64 * mib, 0x20000);
    note_area(reader.todo, 4 * mib, 3 * 512, AreaState::failed_block);
    note_area(reader.todo, 8 * mib, mib, AreaState::untried);  // stepped over, not found unreadable
    note_area(reader.todo, 20 * mib, 512, AreaState::bad);
    reader.unlisted_runs.push_back(SectorRun{30 * mib, 2});
    progress_step(drawn.line, reader, 32 * mib, 32);
    // The range is the card from the start of logging data.
    EXPECT_EQ(drawn.lines.back(), "32 / 63 MB   50%  6 unreadable sectors");
    drawn.clock.time = 250;
    reader.later_pass = 2;
    progress_later(drawn.line, reader);
    // Left: the untried mebibyte and the three failed sectors, not the sector found bad alone.
    EXPECT_EQ(drawn.lines.back(), "Reading again skipped areas: 1.0 MB left  6 unreadable sectors");
    drawn.clock.time = 300;
    progress_later(drawn.line, reader);
    EXPECT_EQ(drawn.lines.size(), 2u);
}

TEST(ProgressLinePlain, PrintsEachFigureAsBeforeAndDrawsNothing)
{
    ManualClock clock;
    int drawings = 0;
    ProgressLine line = make_progress_line(false, clock, [&drawings](const std::string&) { ++drawings; });
    const CardReader reader = reader_of(100 * mib);
    capture_output();
    for (int figure = 1; figure <= 3; ++figure) progress_step(line, reader, figure * mib, figure);
    progress_later(line, reader);
    progress_settle(line, reader, 4 * mib);
    EXPECT_EQ(captured_output(), "1 MBytes\r2 MBytes\r3 MBytes\r");
    EXPECT_EQ(drawings, 0);
    // A line made without a clock, as the scans make when given none, is the plain one too.
    ProgressLine bare;
    capture_output();
    progress_step(bare, reader, 5 * mib, 5);
    EXPECT_EQ(captured_output(), "5 MBytes\r");
}

// On a terminal the scans of a damaged card draw their first pass, that pass's end, and at the end of the later
// passes what they left; with the clock standing still, nothing in between. Nothing of the plain figures is printed.
TEST(ProgressLineScans, DrawTheFirstPassAndWhatTheLaterPassesLeft)
{
    {
        std::string card(4 * mib, 'x');
        MemoryVolume volume(Bytes(card.begin(), card.end()));
        volume.bad_sectors = {1000, 1001, 3000};
        TempDir dir;
        DrawnLines drawn;
        TextScanSetup setup;
        setup.directory = dir.path();
        setup.progress = &drawn.line;
        capture_output();
        EXPECT_EQ(scan_text_card(volume, day_range("20240301", "20240331"), setup), text_scan_incomplete);
        EXPECT_EQ(captured_output(), "Scanning card...\n\nCannot read 3 sectors of the card; the first at byte 512000.\n");
        ASSERT_EQ(drawn.lines.size(), 3u);
        EXPECT_EQ(drawn.lines[0].substr(0, 9), "1 / 4 MB ");
        EXPECT_EQ(drawn.lines[1].substr(0, 14), "4 / 4 MB  100%");
        EXPECT_EQ(drawn.lines[2], "Reading again failed sectors one by one: 0.0 MB left  3 unreadable sectors");
    }
    {
        const std::int64_t start = 1704067200, end = 1706659200;
        std::vector<Bytes> sectors(2 * 2048 + 10, sector_with({record(start + 60, 2)}));
        MemoryVolume volume(card_with(sectors));
        volume.bad_sectors = {256 + 3, 256 + 2100};
        TempDir dir;
        FixedClock wall(1733800000);
        UploadWriter writer = make_upload_writer("DMG1", dir.path(), wall);
        ScriptedKeys keys;
        DrawnLines drawn;
        capture_output();
        EXPECT_EQ(scan_binary_card(volume, start, end, keys, writer, {}, nullptr, {}, &drawn.line), 1);
        EXPECT_EQ(captured_output().find("MBytes"), std::string::npos);
        ASSERT_EQ(drawn.lines.size(), 3u);
        EXPECT_EQ(drawn.lines[0].substr(0, 14), "1 / 2 MB   49%");
        EXPECT_EQ(drawn.lines[1].substr(0, 14), "2 / 2 MB  100%");
        EXPECT_EQ(drawn.lines[2], "Reading again failed sectors one by one: 0.0 MB left  2 unreadable sectors");
    }
}

TEST(ConsoleStatusLine, StaysOnOneLineAndIsClearedBeforeTheNextMessage)
{
    capture_output();
    say_status_line("12 / 100 MB   12%");
    say_status_line("13 / 100 MB");
    say("Cut 3 bytes.\n");
    say_status_line("14 / 100 MB");
    say("\n7 records found\n");
    say("Finished.\n");
    EXPECT_EQ(captured_output(),
              "12 / 100 MB   12%\r13 / 100 MB      \r           \rCut 3 bytes.\n14 / 100 MB\r\n7 records found\nFinished.\n");
}

}  // namespace
