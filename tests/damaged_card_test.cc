// Damaged cards: sectors that cannot be read are retried alone once, stepped
// over, counted and reported, and everything around them is still recovered.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "services/card_reader.h"
#include "services/rescue_map.h"
#include "services/dates.h"
#include "binarycard/sector_scan.h"
#include "textcard/text_scan.h"
#include "tests/test_support.h"

namespace {

constexpr std::size_t mebibyte = std::size_t{1} << 20;

// Every sector read whole was read so once, but for a few read again to see whether the card still answers.
void expect_each_sector_read_once(const MemoryVolume& volume, const char* what)
{
    int again = 0;
    for (const int reads : volume.whole_reads) again += std::max(reads - 1, 0);
    EXPECT_LE(again, 64) << what;
}

TEST(CardReader, StepsOverEachUnreadableSectorAndReadsEveryOtherOnce)
{
    Bytes bytes(3 * mebibyte + 700);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
    const std::set<std::uint64_t> bad = {0, 7, 8, 9, 2048, 4100, 6145};  // 6145: the last, partial sector
    std::string expected(bytes.begin(), bytes.end());
    for (std::uint64_t s : bad) expected.replace(s * 512, std::min<std::size_t>(512, bytes.size() - s * 512),
                                                 std::min<std::size_t>(512, bytes.size() - s * 512), '?');
    for (const std::size_t block : {std::size_t{4096}, std::size_t{1000}, mebibyte}) {
        MemoryVolume volume(bytes);
        volume.bad_sectors = bad;
        CardReader reader;
        const ReadOutcome outcome = read_every_pass(volume, reader, block);
        EXPECT_TRUE(outcome.bytes == expected) << block;
        EXPECT_EQ(outcome.given_twice, 0) << block;
        EXPECT_EQ(reader.skipped_sectors, 7);
        EXPECT_EQ(reader.first_skipped, 0u);
        EXPECT_FALSE(reader.gone);
        expect_each_sector_read_once(volume, "in blocks");
        // Each bad sector fails at most once a pass: in a block, in the trim and alone.
        EXPECT_LE(volume.failed_reads, 3 * 7) << block;
    }
}

TEST(CardReader, ReadsTheReadableAreasFirstAndAFailingStretchWithFewFailedReads)
{
    // 8 MiB with 4 MiB failing from 2 MiB on: the first pass reads everything around it.
    Bytes bytes(8 * mebibyte, 'r');
    MemoryVolume volume(bytes);
    for (std::uint64_t s = 4096; s < 4096 + 8192; ++s) volume.bad_sectors.insert(s);
    bool positioned = false;
    CardReader reader = start_card_reader(volume, 0, positioned);
    std::vector<char> buffer(mebibyte);
    std::uint64_t given = 0;
    while (true) {
        const CardPiece piece = read_card(reader, buffer.data(), buffer.size());
        given += piece.bytes;
        if (piece.end) break;
    }
    // Only the last skip reaches past the stretch, into bytes that a later pass reads.
    EXPECT_GE(given, 4 * mebibyte - 512 * 1024);
    // The skip grows while reads keep failing: 64 KiB, 128 KiB, ... past 4 MiB in a handful of reads.
    EXPECT_LE(volume.failed_reads, 8);
    EXPECT_FALSE(reader.gone);
}

// A device that fails every read and cannot tell its length.
class DeadVolume final : public CardVolume {
public:
    bool seek(std::uint64_t) override { return true; }
    std::size_t read(void*, std::size_t, bool& error) override
    {
        ++reads;
        error = true;
        return 0;
    }
    bool length(std::uint64_t&) override { return false; }
    long reads = 0;
};

// On a device of 4096-byte sectors, reading 512 bytes alone reads the whole sector they lie in: the later
// passes step in the device's sectors, so that each pass tries a failing one once, and the rest is read.
TEST(CardReader, ADeviceOfLargerSectorsHasEachFailingSectorTriedOnceInAPass)
{
    for (const std::size_t device_sector : {std::size_t{512}, std::size_t{4096}}) {
        Bytes bytes(64 * 4096);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
        MemoryVolume volume(bytes);
        volume.sector_bytes = device_sector;
        // Device sectors 10 and 40: as 512-byte sectors, all of theirs.
        const std::uint64_t per = device_sector / 512;
        for (const std::uint64_t bad : {10, 40})
            for (std::uint64_t s = 0; s < per; ++s) volume.bad_sectors.insert(bad * per + s);
        CardReader reader;
        const ReadOutcome got = read_every_pass(volume, reader, 16 * 4096);
        // The first pass, the trim and the scrape each try a failing sector at most once.
        EXPECT_LE(volume.failed_reads, 2 * 3) << device_sector;
        EXPECT_EQ(reader.skipped_sectors, static_cast<std::int64_t>(2 * per)) << device_sector;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const bool bad = volume.bad_sectors.count(i / 512) != 0;
            if (bad != (got.bytes[i] == '?')) {
                ADD_FAILURE() << device_sector << ": byte " << i << (bad ? " given" : " not given");
                break;
            }
        }
    }
}

TEST(CardReader, GivesUpOnADeadDeviceOfUnknownLength)
{
    DeadVolume volume;
    CardReader reader;
    read_every_pass(volume, reader, 4096);
    EXPECT_EQ(reader.skipped_sectors, 65536);
    EXPECT_LT(volume.reads, 70000);  // each sector alone once, and a few larger reads
}

TEST(CardReader, ReadsOnThroughLongUnreadableStretches)
{
    struct Case {
        const char* what;
        bool length_known;
        std::size_t sectors;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> bad_runs;  // [first, end) sector numbers
    };
    const Case cases[] = {
        // Beyond the cap for a volume of unknown length, but this one's length is known.
        {"one stretch of 70000 sectors", true, 75000, {{2000, 72000}}},
        // Each stretch below the cap; the sectors read between them end the first run.
        {"two stretches of 33000 sectors, length unknown", false, 68016, {{1000, 34000}, {34016, 67016}}},
    };
    for (const Case& c : cases) {
        Bytes bytes(c.sectors * 512);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
        std::string expected(bytes.begin(), bytes.end());
        MemoryVolume volume(bytes);
        volume.hide_length = !c.length_known;
        std::int64_t bad_count = 0;
        for (const auto& [first, end] : c.bad_runs) {
            for (std::uint64_t s = first; s < end; ++s) volume.bad_sectors.insert(s);
            expected.replace(first * 512, (end - first) * 512, (end - first) * 512, '?');
            bad_count += static_cast<std::int64_t>(end - first);
        }
        CardReader reader;
        const ReadOutcome outcome = read_every_pass(volume, reader, 4096);
        EXPECT_TRUE(outcome.bytes == expected) << c.what;
        EXPECT_EQ(reader.skipped_sectors, bad_count) << c.what;
        EXPECT_EQ(reader.first_skipped, c.bad_runs.front().first * 512) << c.what;
        expect_each_sector_read_once(volume, c.what);
    }
}

TEST(CardReader, EndsWhenTheCardStopsAnswering)
{
    struct Case {
        const char* what;
        bool says_gone;  // the device says so at once; else a sector read before fails when tried again
    };
    for (const Case c : {Case{"ENODEV", true}, Case{"every read fails", false}}) {
        // 64 MiB, every sector from 16 MiB on failing.
        MemoryVolume volume(Bytes(64 * mebibyte, 'r'));
        for (std::uint64_t s = 32768; s < 131072; ++s) volume.bad_sectors.insert(s);
        volume.gone_after_failure = c.says_gone;
        volume.dead_after_failure = true;
        CardReader reader;
        const ReadOutcome outcome = read_every_pass(volume, reader, mebibyte);
        EXPECT_TRUE(reader.gone) << c.what;
        EXPECT_EQ(reader.gone_at, 16 * mebibyte) << c.what;
        EXPECT_EQ(outcome.bytes.substr(0, 16 * mebibyte), std::string(16 * mebibyte, 'r')) << c.what;
        // A few failed reads, not one for each of its 98304 failing sectors.
        EXPECT_LE(volume.failed_reads, 16) << c.what;
    }
}

TEST(CardReader, ABadAreaIsNotTakenForACardThatIsGone)
{
    // Every read of the stretch fails, but a sector read before still reads when tried again.
    MemoryVolume volume(Bytes(8 * mebibyte, 'r'));
    for (std::uint64_t s = 2048; s < 2048 + 200; ++s) volume.bad_sectors.insert(s);
    CardReader reader;
    const ReadOutcome outcome = read_every_pass(volume, reader, mebibyte);
    EXPECT_FALSE(reader.gone);
    EXPECT_EQ(reader.skipped_sectors, 200);
    EXPECT_EQ(std::count(outcome.bytes.begin(), outcome.bytes.end(), '?'), 200 * 512);
}

TEST(DamagedCard, TextScanReadsToTheEndOfALongUnreadableStretchWithItsProgressMoving)
{
    const std::string line1 = "202403150000000A0102030405060708090A\r\n";
    const std::string line2 = "202403160000000A0102030405060708090A\r\n";
    std::string card = line1;
    card.resize(40 * mebibyte - line2.size(), 'x');
    card += line2;
    MemoryVolume volume(Bytes(card.begin(), card.end()));
    for (std::uint64_t s = 1000; s < 71000; ++s) volume.bad_sectors.insert(s);
    TempDir dir;
    TextScanSetup setup;
    setup.directory = dir.path();
    capture_output();
    EXPECT_EQ(scan_text_card(volume, day_range("20240301", "20240331"), setup), text_scan_incomplete);
    std::string expected = "Scanning card...\n";
    for (int figure = 1; figure <= 40; ++figure) expected += std::to_string(figure) + " MBytes\r";
    expected += "\nCannot read 70000 sectors of the card; the first at byte 512000.\n";
    EXPECT_EQ(captured_output(), expected);
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"20240315.txt", "20240316.txt"}));
    EXPECT_EQ(dir.read("20240316.txt"), line2);
}

TEST(CardReader, ReportsCountAndFirstPlace)
{
    CardReader reader;
    capture_output();
    report_unreadable_sectors(reader);
    reader.skipped_sectors = 1;
    reader.first_skipped = 7340032;
    report_unreadable_sectors(reader);
    reader.skipped_sectors = 3;
    report_unreadable_sectors(reader);
    EXPECT_EQ(captured_output(), "Cannot read 1 sector of the card, at byte 7340032.\n"
                                 "Cannot read 3 sectors of the card; the first at byte 7340032.\n");
}

TEST(DamagedCard, BinaryScanRecoversAroundUnreadableSectorsAndEndsWithOne)
{
    const std::int64_t start = 1704067200, end = 1706659200;
    std::vector<Bytes> sectors(2 * 2048 + 10, sector_with({record(start + 60, 2)}));
    MemoryVolume volume(card_with(sectors));
    // Sectors 3 and 2100 of the logging data, which starts at sector 256.
    volume.bad_sectors = {256 + 3, 256 + 2100};
    TempDir dir;
    FixedClock clock(1733800000);
    UploadWriter writer = make_upload_writer("DMG1", dir.path(), clock);
    ScriptedKeys keys;
    capture_output();
    EXPECT_EQ(scan_binary_card(volume, start, end, keys, writer), 1);
    const std::size_t good = sectors.size() - 2;
    EXPECT_EQ(captured_output(), "Scanning QelD card...\n1 MBytes\r2 MBytes\r"
                                 "Cannot read 2 sectors of the card; the first at byte " +
                                     std::to_string((256 + 3) * 512) + ".\n\n" + std::to_string(good) +
                                     " records found, " + std::to_string(good) + " stored\nFinished.      \n");
    std::string all;
    for (const std::string& name : dir.files()) all += dir.read(name);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<long>(good));
}

// A stop in the first pass after a block failed: its sectors were not tried alone, so they are not called
// unreadable; the console and the report say how much the run left untried, that block and the card after
// where the stop came.
TEST(DamagedCard, AStopInTheFirstPassCountsNoUntriedSectorAsUnreadable)
{
    const std::int64_t start = 1704067200, end = 1706659200;
    std::vector<Bytes> sectors(4 * 2048, sector_with({record(start + 60, 2)}));
    MemoryVolume volume(card_with(sectors));
    // Three bad sectors in the second mebibyte of the logging data, which starts at sector 256.
    volume.bad_sectors = {256 + 2048 + 5, 256 + 2048 + 6, 256 + 2048 + 100};
    TempDir dir;
    FixedClock clock(1733800000);
    UploadWriter writer = make_upload_writer("DMG2", dir.path(), clock);
    ScriptedKeys keys;
    keys.interrupt_at = 2;  // Ctrl-C after the failed block, while the third mebibyte is walked
    RunReport report;
    capture_output();
    EXPECT_EQ(scan_binary_card(volume, start, end, keys, writer, {}, &report), 1);
    const std::string console = captured_output();
    EXPECT_EQ(console.find("Cannot read"), std::string::npos) << console;
    EXPECT_TRUE(report.unreadable_sectors.empty());
    // The failed block from its first bad sector, and everything the first pass did not reach.
    std::int64_t untried = 0;
    for (const SectorRun& run : report.untried_sectors) untried += run.count;
    ASSERT_FALSE(report.untried_sectors.empty());
    EXPECT_EQ(report.untried_sectors.front().offset, (256u + 2048 + 5) * 512);
    EXPECT_GT(untried, 2048 - 5);
    EXPECT_NE(console.find(std::to_string(untried) + " sectors of the card were left untried when the run ended.\n"),
              std::string::npos)
        << console;
}

TEST(DamagedCard, NoTextLineSpansAnUnreadableSector)
{
    const std::string body = "1200000A0102030405060708090A\r\n";
    // Sector 1 is unreadable: the line that starts 10 bytes before it is cut by it.
    std::string card(512 - 10, 'x');
    card += "20240315" + body;  // spans into sector 1
    card.resize(1024, 'y');
    card += "20240316" + body;  // whole, in sector 2
    card.resize(2048, 'z');
    MemoryVolume volume(Bytes(card.begin(), card.end()));
    volume.bad_sectors = {1};
    TempDir dir;
    TextScanSetup setup;
    setup.directory = dir.path();
    capture_output();
    EXPECT_EQ(scan_text_card(volume, day_range("20240301", "20240331"), setup), text_scan_incomplete);
    EXPECT_EQ(captured_output(), "Scanning card...\n\nCannot read 1 sector of the card, at byte 512.\n");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"20240316.txt"});
    EXPECT_EQ(dir.read("20240316.txt"), "20240316" + body);
}

}  // namespace

namespace {

TEST(Interrupt, BinaryScanStopsBetweenBlocksWithItsSummaryAndOne)
{
    const std::int64_t start = 1704067200, end = 1706659200;
    MemoryVolume volume(card_with(std::vector<Bytes>(3 * 2048, sector_with({record(start, 2)}))));
    TempDir dir;
    FixedClock clock(1733800000);
    UploadWriter writer = make_upload_writer("INT1", dir.path(), clock);
    ScriptedKeys keys;
    keys.interrupt_at = 1;  // Ctrl-C arrives while the first mebibyte is walked
    capture_output();
    EXPECT_EQ(scan_binary_card(volume, start, end, keys, writer), 1);
    EXPECT_EQ(captured_output(), "Scanning QelD card...\n1 MBytes\r\nProcessing terminated\r\n"
                                 "2048 records found, 2048 stored\nFinished.      \n");
    std::string all;
    for (const std::string& name : dir.files()) all += dir.read(name);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2048);  // every line whole, the file closed
}

TEST(Interrupt, TextScanJudgesALineAcrossABlockEdgeWholeBeforeItStops)
{
    struct Case {
        const char* what;
        std::string line;      // starts 38 bytes before the edge of the first 4096-byte block
        std::string written;   // what the scan, stopped at that edge, writes to the day file of 15 March
    };
    const std::string record = "202403150000000A0102030405060708090A\r\n";
    const Case cases[] = {
        {"a record line", record, record},
        // Its first 38 bytes have the shape of a record line without its line end.
        {"a longer line of hexadecimal digits", "202403150000000A0102030405060708090A0B0C\r\n", ""},
    };
    for (const Case& c : cases) {
        std::string card(4096 - 38, 'x');
        card += c.line;
        card.resize(8192, 'y');
        MemoryVolume volume(Bytes(card.begin(), card.end()));
        TempDir dir;
        TextScanSetup setup;
        setup.directory = dir.path();
        setup.block_size = 4096;
        int checks = 0;
        setup.interrupted = [&checks] { return checks++ >= 1; };  // while the line is completed
        capture_output();
        EXPECT_EQ(scan_text_card(volume, day_range("20240301", "20240331"), setup), text_scan_incomplete)
            << c.what;
        EXPECT_EQ(captured_output(), "Scanning card...\n\nProcessing terminated\r\n") << c.what;
        const std::vector<std::string> files =
            c.written.empty() ? std::vector<std::string>{} : std::vector<std::string>{"20240315.txt"};
        EXPECT_EQ(dir.files(), files) << c.what;
        if (!files.empty()) {
            EXPECT_EQ(dir.read("20240315.txt"), c.written) << c.what;
        }
    }
}

TEST(Interrupt, TextScanStopsBetweenBlocksAndKeepsWhatItWrote)
{
    const std::string line1 = "202403150000000A0102030405060708090A\r\n";
    const std::string line2 = "202403160000000A0102030405060708090A\r\n";
    std::string card = line1;
    card.resize(4096, 'x');
    card += line2;
    MemoryVolume volume(Bytes(card.begin(), card.end()));
    TempDir dir;
    TextScanSetup setup;
    setup.directory = dir.path();
    setup.block_size = 4096;
    int checks = 0;
    setup.interrupted = [&checks] { return checks++ >= 1; };  // before the second block
    capture_output();
    EXPECT_EQ(scan_text_card(volume, day_range("20240301", "20240331"), setup), text_scan_incomplete);
    EXPECT_EQ(captured_output(), "Scanning card...\n\nProcessing terminated\r\n");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"20240315.txt"});
    EXPECT_EQ(dir.read("20240315.txt"), line1);
}

}  // namespace

namespace {

// The lines of every day file in `dir`, sorted: what was stored, whatever the order.
std::string sorted_day_files(const TempDir& dir)
{
    std::string all;
    for (const std::string& name : dir.files()) {
        std::vector<std::string> lines;
        std::istringstream content(dir.read(name));
        for (std::string line; std::getline(content, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        all += name + ":";
        for (const std::string& line : lines) all += line + "|";
    }
    return all;
}

TEST(DamagedCard, TextScanInPassesStoresWhatOneWalkOverTheReadableBytesFinds)
{
    // The reference: the same card read once, with exactly the failing sectors left out by a mapfile.
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 random(seed);
        const std::string card = tricky_text_card(3 * mebibyte + 333, seed);
        const std::uint64_t sectors = (card.size() + 511) / 512;
        std::set<std::uint64_t> bad;
        // Single sectors, short runs, and a long run that the first pass skips over in growing steps.
        for (int i = 0; i < 12; ++i) {
            const std::uint64_t first = random() % sectors;
            const std::uint64_t length = i < 6 ? 1 : i < 11 ? 1 + random() % 40 : 1500;
            for (std::uint64_t s = first; s < std::min(sectors, first + length); ++s) bad.insert(s);
        }
        RescueMap map;
        std::uint64_t pos = 0;
        for (const std::uint64_t s : bad) {
            append_map_area(map, pos, s * 512 - pos, '+');
            append_map_area(map, s * 512, std::min<std::uint64_t>(512, card.size() - s * 512), '-');
            pos = std::min<std::uint64_t>(s * 512 + 512, card.size());
        }
        append_map_area(map, pos, card.size() - pos, '+');
        const StatusMap readable = status_map_of(map);
        for (const std::size_t block : {std::size_t{4096}, mebibyte}) {
            std::string stored[2];
            std::string consoles[2];
            for (const bool failing : {false, true}) {
                MemoryVolume volume(Bytes(card.begin(), card.end()));
                if (failing) volume.bad_sectors = bad;
                TempDir dir;
                TextScanSetup setup;
                setup.directory = dir.path();
                setup.block_size = block;
                if (!failing) setup.reader_hooks.readable = &readable;
                capture_output();
                EXPECT_EQ(scan_text_card(volume, day_range("20240301", "20240331"), setup),
                          text_scan_incomplete);
                consoles[failing] = captured_output();
                stored[failing] = sorted_day_files(dir);
                if (failing) expect_each_sector_read_once(volume, "text card in passes");
            }
            EXPECT_TRUE(stored[1] == stored[0]) << "seed " << seed << ", block " << block;
            const std::string count = "Cannot read " + std::to_string(bad.size()) + " sectors";
            EXPECT_NE(consoles[1].find(count), std::string::npos) << consoles[1];
        }
    }
}

}  // namespace
