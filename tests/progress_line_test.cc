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
#include "services/reading_map.h"
#include "services/rescue_map.h"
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
         "Skipped areas: 7168 sectors left  pass 0:00  0 errors  12 unreadable sectors"},
        {"trimming", figures(0, true, 100 * mib, false, 0, 12, 3, 6144),
         "Edges of failed areas: 12 sectors left  pass 0:00  0 errors  12 unreadable"},
        {"scraping", figures(0, true, 100 * mib, false, 0, 40, 4, 20 * 512 * 1024),
         "Sector by sector: 20480 sectors left  pass 0:00  0 errors  40 unreadable"},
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
    set_status(reader.map, 4 * mib, 3 * 512, static_cast<char>(AreaState::failed_block));
    set_status(reader.map, 8 * mib, mib, static_cast<char>(AreaState::untried));  // stepped over, not found unreadable
    set_status(reader.map, 20 * mib, 512, static_cast<char>(AreaState::bad));
    set_status(reader.map, 30 * mib, 2 * 512, static_cast<char>(AreaState::unlisted));
    progress_step(drawn.line, reader, 32 * mib, 32);
    // The range is the card from the start of logging data.
    EXPECT_EQ(drawn.lines.back(), "32 / 63 MB   50%  6 unreadable sectors");
    drawn.clock.time = 250;
    reader.later_pass = 2;
    progress_later(drawn.line, reader);
    // Left: the untried mebibyte and the three failed sectors, not the sector found bad alone.
    EXPECT_EQ(drawn.lines.back(), "Skipped areas: 2051 sectors left  pass 0:00  0 errors  6 unreadable sectors");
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
        EXPECT_EQ(drawn.lines[2], "Sector by sector: 0 sectors left  pass 0:00  last read 0:00 ago  5 errors");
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
        EXPECT_EQ(drawn.lines[2], "Sector by sector: 0 sectors left  pass 0:00  last read 0:00 ago  4 errors");
    }
}

// A card that fails at its first block is sampled for the range; a stop asked meanwhile ends the run there, and
// the terminal is told of no later pass, which would not read anything.
TEST(ProgressLineScans, AStopWhileTheCardIsSampledTellsOfNoLaterPass)
{
    for (const bool binary : {true, false}) {
        DrawnLines drawn;
        std::vector<std::string> told;
        drawn.line.tell = [&told](const std::string& text) { told.push_back(text); };
        TempDir dir;
        capture_output();
        if (binary) {
            const std::int64_t start = 1704067200, end = 1706659200;
            std::vector<Bytes> sectors(2 * 2048 + 10, sector_with({record(start + 60, 2)}));
            MemoryVolume volume(card_with(sectors));
            volume.bad_sectors = {256 + 3};
            FixedClock wall(1733800000);
            UploadWriter writer = make_upload_writer("DMG1", dir.path(), wall);
            ScriptedKeys keys({27});
            scan_binary_card(volume, start, end, keys, writer, {}, nullptr, {}, &drawn.line);
        } else {
            std::string card(4 * mib, 'x');
            MemoryVolume volume(Bytes(card.begin(), card.end()));
            volume.bad_sectors = {3};
            TextScanSetup setup;
            setup.directory = dir.path();
            setup.progress = &drawn.line;
            // Once before the first read, then asked again while the card is sampled. The scan keeps copies of the
            // check, which count together.
            int checks = 0;
            setup.interrupted = [&checks] { return ++checks > 1; };
            scan_text_card(volume, day_range("20240301", "20240331"), setup);
        }
        EXPECT_NE(captured_output().find("Processing terminated"), std::string::npos) << binary;
        EXPECT_EQ(told, std::vector<std::string>{}) << binary;
        for (const std::string& line : drawn.lines) {
            EXPECT_EQ(line.find("Skipped areas"), std::string::npos) << binary << ": " << line;
            EXPECT_EQ(line.find("Sector by sector"), std::string::npos) << binary << ": " << line;
        }
    }
}

// The later passes show what moves: the time of the pass, the time since the last read that gave sectors,
// the failed reads; each pass is told when it starts and when it ends.
TEST(ProgressLineLaterPasses, ShowTheirTimesAndErrorsAndTellEachPass)
{
    DrawnLines drawn;
    std::vector<std::string> told;
    drawn.line.tell = [&told](const std::string& text) { told.push_back(text); };
    CardReader reader = reader_of(64 * mib);
    set_status(reader.map, 4 * mib, 8 * 512, static_cast<char>(AreaState::failed_block));
    progress_step(drawn.line, reader, 64 * mib, 64);
    reader.good_reads = 100;
    reader.failed_reads = 1;
    drawn.clock.time = 10000;
    progress_settle(drawn.line, reader, 64 * mib);
    reader.later_pass = 4;
    drawn.clock.time = 11000;
    progress_later(drawn.line, reader);
    EXPECT_EQ(drawn.lines.back(), "Sector by sector: 8 sectors left  pass 0:00  last read 0:01 ago  1 error");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "Reading again the failed sectors one by one: 8 sectors to try.\n");
    // Three failed reads later; a read that gave sectors at 14 s.
    reader.failed_reads = 4;
    set_status(reader.map, 4 * mib, 3 * 512, static_cast<char>(AreaState::bad));
    drawn.clock.time = 14000;
    progress_later(drawn.line, reader);
    reader.good_reads = 101;
    drawn.clock.time = 20500;
    progress_later(drawn.line, reader);
    EXPECT_EQ(drawn.lines.back(), "Sector by sector: 5 sectors left  pass 0:09  last read 0:00 ago  4 errors");
    drawn.clock.time = 23600;
    progress_later(drawn.line, reader);
    EXPECT_EQ(drawn.lines.back(), "Sector by sector: 5 sectors left  pass 0:12  last read 0:03 ago  4 errors");
    // A read that does not return still moves the times, once a second.
    progress_waiting(drawn.line, 999);
    const std::size_t before = drawn.lines.size();
    drawn.clock.time = 25600;
    progress_waiting(drawn.line, 2000);
    progress_waiting(drawn.line, 2020);
    ASSERT_EQ(drawn.lines.size(), before + 1);
    EXPECT_EQ(drawn.lines.back(), "Sector by sector: 5 sectors left  pass 0:14  last read 0:05 ago  4 errors");
    drawn.clock.time = 30000;
    progress_settle(drawn.line, reader, 0);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], "Read again the failed sectors one by one in 0:19; 5 sectors left, 4 failed reads so far.\n");
    // A pass with nothing left to it, the one before having read it all, is not told of.
    DrawnLines quiet;
    told.clear();
    quiet.line.tell = [&told](const std::string& text) { told.push_back(text); };
    CardReader done = reader_of(64 * mib);
    progress_step(quiet.line, done, 64 * mib, 64);
    done.later_pass = 4;
    progress_later(quiet.line, done);
    progress_settle(quiet.line, done, 0);
    EXPECT_TRUE(told.empty());
}

// A read that hangs: the line says how long it has waited, with no rate and no time left, and the rate
// afterwards is measured from the reads after the hang.
TEST(ProgressLineWaiting, ShowsTheWaitAndNoRateTheHangMadeUp)
{
    DrawnLines drawn;
    const CardReader reader = reader_of(100 * mib);
    for (int quarter = 1; quarter <= 8; ++quarter) {
        drawn.clock.time = quarter * 250;
        progress_step(drawn.line, reader, quarter * 4 * mib, quarter * 4);
    }
    EXPECT_EQ(drawn.lines.back(), "32 / 100 MB   32%  16.0 MB/s  0:04 left  0 unreadable sectors");
    // The next read does not return for 20 seconds: nothing shows below a second, then each second.
    progress_waiting(drawn.line, 500);
    EXPECT_EQ(drawn.lines.size(), 8u);
    for (std::int64_t waited = 1000; waited <= 7000; waited += 20) {
        drawn.clock.time = 2000 + waited;
        progress_waiting(drawn.line, waited);
    }
    EXPECT_EQ(drawn.lines.size(), 15u);
    EXPECT_EQ(drawn.lines.back(), "32 / 100 MB   32%  waiting for the card: 7 s  0 unreadable sectors");
    // The read returns at 22 s: no rate from the hang, then one from what was read after it.
    drawn.clock.time = 22000;
    progress_step(drawn.line, reader, 33 * mib, 33);
    EXPECT_EQ(drawn.lines.back(), "33 / 100 MB   33%  0 unreadable sectors");
    drawn.clock.time = 23000;
    progress_step(drawn.line, reader, 41 * mib, 41);
    EXPECT_EQ(drawn.lines.back(), "41 / 100 MB   41%  8.0 MB/s  0:07 left  0 unreadable sectors");
}

// After a jump over what is not read (stepped over, or read by an earlier run), the rate is that of the reads.
TEST(ProgressLineWaiting, RateCountsOnlyTheBytesRead)
{
    DrawnLines drawn;
    CardReader reader = reader_of(1000 * mib);
    StatusMap done;
    mark_status(done, 100 * mib, 300 * mib, '+');
    reader.hooks.done = &done;
    set_status(reader.map, 600 * mib, 50 * mib, static_cast<char>(AreaState::untried));
    progress_step(drawn.line, reader, 0, 0);
    // 90 MB read in half a second; then 20 MB more read and 300 MB read by an earlier run passed in another.
    drawn.clock.time = 500;
    progress_step(drawn.line, reader, 90 * mib, 90);
    drawn.clock.time = 1000;
    progress_step(drawn.line, reader, 410 * mib, 410);
    EXPECT_NE(drawn.lines.back().find("  110 MB/s  "), std::string::npos) << drawn.lines.back();
    // ...and past a skip of 50 MB, 210 MB more read in half a second: 320 MB read in 1.5 seconds.
    drawn.clock.time = 1500;
    progress_step(drawn.line, reader, 670 * mib, 670);
    EXPECT_NE(drawn.lines.back().find("  213 MB/s  "), std::string::npos) << drawn.lines.back();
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

// While the first pass reads the stretches where the range's records lie, the line counts them down; the
// sampling that found them is told once.
TEST(ProgressLineRangeFirst, CountsDownTheStretchesAndTellsOnce)
{
    DrawnLines drawn;
    std::vector<std::string> told;
    drawn.line.tell = [&told](const std::string& text) { told.push_back(text); };
    CardReader reader = reader_of(64 * mib);
    reader.range_sampled = true;
    reader.range_leaves_gaps = true;
    reader.range_stretches = {{40 * mib, 8 * mib}, {56 * mib, 8 * mib}};
    set_status(reader.map, 0, 10 * mib, static_cast<char>(AreaState::read));
    set_status(reader.map, 10 * mib, 30 * mib, static_cast<char>(AreaState::untried));
    set_status(reader.map, 40 * mib, 8 * mib, static_cast<char>(AreaState::range_first));
    set_status(reader.map, 56 * mib, 8 * mib, static_cast<char>(AreaState::range_first));
    drawn.clock.time = 1000;
    progress_step(drawn.line, reader, 40 * mib, 40);
    EXPECT_EQ(drawn.lines.back().substr(0, 25), "range first: 16.0 MB left");
    set_status(reader.map, 40 * mib, 8 * mib, static_cast<char>(AreaState::read));
    drawn.clock.time = 2000;
    progress_step(drawn.line, reader, 48 * mib, 48);
    EXPECT_EQ(drawn.lines.back().substr(0, 24), "range first: 8.0 MB left");
    // 8 MiB were read in the second between the drawings: the time left is that of the stretches.
    EXPECT_NE(drawn.lines.back().find("0:01 left"), std::string::npos) << drawn.lines.back();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "Reading first where the records of the range lie: 16.0 MB of the card.\n");
    // Once the stretches are read, the line is the first pass's again.
    reader.range_done_at = 5;
    drawn.clock.time = 3000;
    progress_step(drawn.line, reader, 64 * mib, 64);
    EXPECT_EQ(drawn.lines.back().substr(0, 15), "64 / 64 MB  100");
}
