#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "binarycard/sector_scan.h"
#include "services/range_first.h"
#include "tests/test_support.h"
#include "textcard/text_scan.h"

namespace {

constexpr std::int64_t start_bound = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr std::int64_t end_bound = start_bound + 30 * 86400;
constexpr std::int64_t clock_time = 1733800000;
constexpr std::size_t card_bytes = std::size_t{8} << 20;

// Where on a card the records of the range lie, as fractions of its length.
struct Stretch {
    double from;
    double to;
};
using Placement = std::vector<Stretch>;

bool placed_at(const Placement& placement, double fraction)
{
    return std::any_of(placement.begin(), placement.end(),
                       [fraction](const Stretch& s) { return s.from <= fraction && fraction < s.to; });
}

// A binary card of 30 records a sector, those of the sectors in `placement` timed within the range.
Bytes binary_card(const Placement& placement, std::int64_t& in_range)
{
    Bytes card(0x20000, 0);
    in_range = 0;
    for (std::uint32_t s = 0; card.size() < card_bytes; ++s) {
        const bool wanted = placed_at(placement, static_cast<double>(card.size()) / card_bytes);
        std::vector<Bytes> records;
        for (std::uint32_t r = 0; r < 30; ++r)
            records.push_back(record(static_cast<std::uint32_t>(wanted ? start_bound + s : start_bound - 400 * 86400 + s), 8));
        if (wanted) in_range += 30;
        const Bytes sector = sector_with(records);
        card.insert(card.end(), sector.begin(), sector.end());
    }
    return card;
}

// A text card of record lines one after another, those in `placement` dated within March 2024, the rest a year before.
Bytes text_card(const Placement& placement, std::int64_t& in_range)
{
    Bytes card;
    in_range = 0;
    for (unsigned i = 0; card.size() + 38 <= card_bytes; ++i) {
        const bool wanted = placed_at(placement, static_cast<double>(card.size()) / card_bytes);
        char line[40];
        std::snprintf(line, sizeof line, "%s%02u%02u%02u0A0102030405060708090A\r\n", wanted ? "20240315" : "20230315",
                      i / 3600 % 24, i / 60 % 60, i % 60);
        card.insert(card.end(), line, line + 38);
        if (wanted) ++in_range;
    }
    card.resize(card_bytes, 0);
    return card;
}

// A card that fails: a few bad sectors at 15 % of it, and it drops out once it has served 60 % of its bytes.
void make_failing(MemoryVolume& volume)
{
    const std::uint64_t bad = card_bytes * 15 / 100 / 512;
    for (std::uint64_t s = bad; s < bad + 16; ++s) volume.bad_sectors.insert(s);
    volume.gone_after_bytes = card_bytes * 60 / 100;
}

struct RunResult {
    std::int64_t written = 0;
    std::vector<std::string> lines;  // every line of the files written, sorted
    RunReport report;
};

std::vector<std::string> sorted_lines(const TempDir& dir)
{
    std::vector<std::string> lines;
    for (const std::string& name : dir.files()) {
        std::istringstream in(dir.read(name));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// `stop_at_once`: the operator asks for a stop (Escape on a binary card, Ctrl-C on a text card) as soon as the scan
// first looks for one once it has started reading.
RunResult run_binary(MemoryVolume& volume, bool range_first, bool stop_at_once = false)
{
    TempDir dir;
    FixedClock clock{clock_time};
    UploadWriter writer = make_upload_writer("AB12", dir.path(), clock);
    RunResult result;
    writer.report = &result.report;
    ScriptedKeys keys(stop_at_once ? std::deque<int>{27} : std::deque<int>{});
    ReaderHooks hooks;
    hooks.range_first = range_first;
    capture_output();
    scan_binary_card(volume, start_bound, end_bound, keys, writer, hooks, &result.report);
    captured_output();
    result.written = result.report.records_written;
    result.lines = sorted_lines(dir);
    return result;
}

RunResult run_text(MemoryVolume& volume, bool range_first, bool stop_at_once = false)
{
    TempDir dir;
    TextScanSetup setup;
    // The text scan looks for a stop once before its first read. The scan keeps copies of the check, which count
    // together.
    int checks = 0;
    setup.interrupted = [stop_at_once, &checks] { return stop_at_once && ++checks > 1; };
    setup.directory = dir.path();
    RunResult result;
    setup.report = &result.report;
    setup.reader_hooks.range_first = range_first;
    capture_output();
    scan_text_card(volume, day_range("20240301", "20240331"), setup);
    captured_output();
    result.written = result.report.records_written;
    result.lines = sorted_lines(dir);
    return result;
}

struct PlacementCase {
    const char* name;
    Placement placement;
};

const PlacementCase placements[] = {
    {"the last quarter", {{0.75, 1.0}}},
    {"the middle", {{0.55, 0.8}}},
    {"both ends, as a logger that wrapped round writes them", {{0.0, 0.05}, {0.85, 1.0}}},
};

TEST(RangeFirst, AFailingCardThatDropsOutGivesTheRangeFirst)
{
    for (const bool binary : {true, false}) {
        for (const PlacementCase& c : placements) {
            const char* kind = binary ? "binary" : "text";
            std::int64_t in_range = 0;
            MemoryVolume volume(binary ? binary_card(c.placement, in_range) : text_card(c.placement, in_range));
            make_failing(volume);
            const RunResult result = binary ? run_binary(volume, false) : run_text(volume, false);
            EXPECT_GE(result.written * 100, in_range * 95) << kind << ", " << c.name << ": " << result.written << " of " << in_range;
            EXPECT_TRUE(result.report.range_sampled) << kind << ", " << c.name;
            EXPECT_TRUE(result.report.card_lost) << kind << ", " << c.name;
        }
    }
}

TEST(RangeFirst, StretchesAreFoundWhereTheRecordsLie)
{
    std::int64_t in_range = 0;
    MemoryVolume volume(binary_card({{0.5, 0.6}}, in_range));
    const RunResult result = run_binary(volume, true);
    ASSERT_EQ(result.report.range_stretches.size(), 1u);
    const RangeStretch& stretch = result.report.range_stretches[0];
    // The stretch holds the range and reaches at most a step (64 KiB on this card) and a sector past each side.
    EXPECT_LE(stretch.offset, card_bytes / 2);
    EXPECT_GE(stretch.offset + 64 * 1024 + 512, card_bytes / 2);
    EXPECT_GE(stretch.offset + stretch.bytes, card_bytes * 6 / 10);
    EXPECT_LE(stretch.offset + stretch.bytes, card_bytes * 6 / 10 + 64 * 1024 + 512);
    EXPECT_GE(result.report.range_done_at, result.report.range_sampled_at);
}

// On a card that never fails, reading the range first changes nothing but the order in which records are read:
// every record is stored once, and a run without the option does not sample at all.
TEST(RangeFirst, AHealthyCardGivesTheSameRecordsWithAndWithoutTheOption)
{
    const Placement placement = {{0.1, 0.2}, {0.75, 1.0}};
    std::int64_t in_range = 0;
    {
        const Bytes card = binary_card(placement, in_range);
        MemoryVolume plain(card);
        MemoryVolume first(card);
        const RunResult without = run_binary(plain, false);
        const RunResult with = run_binary(first, true);
        EXPECT_EQ(without.written, in_range);
        EXPECT_EQ(with.written, in_range);
        EXPECT_EQ(with.lines, without.lines);
        EXPECT_FALSE(without.report.range_sampled);
        EXPECT_TRUE(with.report.range_sampled);
        EXPECT_TRUE(with.report.unreadable_sectors.empty());
        EXPECT_TRUE(with.report.untried_sectors.empty());
    }
    {
        const Bytes card = text_card(placement, in_range);
        MemoryVolume plain(card);
        MemoryVolume first(card);
        const RunResult without = run_text(plain, false);
        const RunResult with = run_text(first, true);
        EXPECT_EQ(without.written, in_range);
        EXPECT_EQ(with.written, in_range);
        EXPECT_EQ(with.lines, without.lines);
        EXPECT_TRUE(with.report.untried_sectors.empty());
    }
}

// A short file of the range can lie between two samples that miss it, in the space between two other files of the
// range: it is read with the stretches around it, before the rest of the card. The card drops out once it has served
// the samples and those stretches with a step to spare, long before the first pass would have come to the file.
TEST(RangeFirst, AShortFileBetweenSamplesThatMissIsReadWithTheStretchesAroundIt)
{
    // In steps of the samples (64 KiB, 1/128 of the card): records of the range from step 64 to 74, then three
    // samples that miss (74 to 76) and between them a file of half a step, then records of the range to step 84.
    const Placement placement = {{64.0 / 128, 74.0 / 128}, {75.25 / 128, 75.75 / 128}, {77.0 / 128, 84.0 / 128}};
    const std::uint64_t step = card_bytes / 128;
    for (const bool binary : {true, false}) {
        std::int64_t in_range = 0;
        MemoryVolume volume(binary ? binary_card(placement, in_range) : text_card(placement, in_range));
        // At most 128 samples of a sector, the one stretch from step 63 to 84 (and a sector each side), and two steps
        // to spare; without the file, the stretches leave out steps 74 to 76 and the card is gone before they are read.
        volume.gone_after_bytes = 128 * 512 + 23 * step;
        const RunResult result = binary ? run_binary(volume, true) : run_text(volume, true);
        const char* kind = binary ? "binary" : "text";
        EXPECT_TRUE(result.report.card_lost) << kind;
        EXPECT_EQ(result.written, in_range) << kind;
        EXPECT_EQ(result.report.range_stretches.size(), 1u) << kind;
        if (!result.report.range_stretches.empty()) {
            EXPECT_LE(result.report.range_stretches[0].bytes, 22 * step) << kind;
        }
    }
}

// The samples are read before any block, where the scans look for a stop: a stop asked meanwhile ends them at once,
// not after a thousand reads of a card that may take a second each to fail.
TEST(RangeFirst, AStopAskedWhileTheCardIsSampledEndsTheSampling)
{
    for (const bool binary : {true, false}) {
        std::int64_t in_range = 0;
        MemoryVolume volume(binary ? binary_card({{0.75, 1.0}}, in_range) : text_card({{0.75, 1.0}}, in_range));
        const RunResult result = binary ? run_binary(volume, true, true) : run_text(volume, true, true);
        const char* kind = binary ? "binary" : "text";
        // At most the sample under way when the stop came.
        EXPECT_LE(volume.served, 512u) << kind;
        EXPECT_EQ(result.written, 0) << kind;
        EXPECT_TRUE(result.report.interrupted) << kind;
    }
}

TEST(RangeFirst, SampleStepKeepsToTheBoundsAndWholeSectors)
{
    struct Case {
        std::uint64_t bytes, sector, step;
    };
    const Case cases[] = {
        {8 << 20, 512, 64 * 1024},                                   // a small card: the least step
        {std::uint64_t{64} << 30, 512, std::uint64_t{64} << 20},     // 64 GiB: 1024 samples
        {(std::uint64_t{1} << 30) + 512, 4096, (std::uint64_t{1} << 20) + 4096},  // rounded up to whole device sectors
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sample_step(c.bytes, c.sector), c.step) << c.bytes;
        EXPECT_LE(c.bytes / sample_step(c.bytes, c.sector), most_range_samples) << c.bytes;
    }
}

}  // namespace
