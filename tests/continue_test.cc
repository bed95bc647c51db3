// Going on with an image: a run stopped half-way and the runs that continue it from its image and
// mapfile store every record exactly once; after a kill at any moment, none is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "binarycard/sector_scan.h"
#include "services/card_image.h"
#include "services/card_reader.h"
#include "services/dates.h"
#include "textcard/text_scan.h"
#include "tests/test_support.h"

namespace {

constexpr std::size_t mebibyte = std::size_t{1} << 20;

// Every line of the files in `dir` but the image and its mapfile, sorted, each counted as often as stored.
std::vector<std::string> stored_lines(const std::string& dir)
{
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("card.img", 0) == 0) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        for (std::string line; std::getline(file, line);) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The image, its mapfile and the run's files in `dir`, in a state a run leaves or a kill leaves.
struct ImageRun {
    std::string dir;
    std::string image_path() const { return dir + "/card.img"; }
};

// Opens the image of `run` to make it (`continued` false) or to go on with it; false when it cannot.
bool open_image(const ImageRun& run, std::uint64_t length, bool continued, const CardImageSetup& setup,
                CardImage& image, std::unique_ptr<CardVolume>& earlier)
{
    if (!continued) return create_card_image(run.image_path(), length, true, setup, image);
    std::ifstream file(run.image_path() + ".map", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    RescueMap map;
    if (!parse_rescue_map(text.str(), map)) return false;
    earlier = platform::open_card_volume(run.image_path());
    return earlier != nullptr && continue_card_image(run.image_path(), map, length, true, setup, image);
}

// Hooks of a reader into `image`, with the areas an earlier run finished when it goes on with one.
ReaderHooks image_hooks(CardImage& image, CardVolume* earlier)
{
    ReaderHooks hooks;
    hooks.image = &image;
    if (image.continued) {
        hooks.done = &image.earlier;
        hooks.earlier_image = earlier;
    }
    return hooks;
}

// How one run of the tests goes: stopped at its `stop_at`th look for a stop (never when negative),
// and its image's writes watched by `on_write` (which may copy the files as a kill would leave them);
// a watched run rewrites its mapfile at every write, an unwatched one only at its end.
struct RunPlan {
    int stop_at = -1;
    std::function<void()> on_write;
    std::function<void(TextScanSetup&)> adjust;  // changes the scan's file calls, when set
};

// The exhaustive loops below cut a run at every write natively; under Wine, where every file call of the .exe
// goes through Wine's server and costs some twenty times a native one, at every seventh.
#ifdef _WIN32
constexpr int cut_stride = 7;
#else
constexpr int cut_stride = 1;
#endif

// Runs a text scan of `card` (with the failing sectors `bad`) into `run`, making or continuing its image.
int text_run(const Bytes& card, const std::set<std::uint64_t>& bad, const ImageRun& run, bool continued,
             const RunPlan& plan)
{
    MemoryVolume volume(card);
    volume.bad_sectors = bad;
    FixedClock clock(1000);
    CardImageSetup setup;
    setup.clock = &clock;
    if (plan.on_write) setup.map_interval = 0;
    setup.write_at = [&plan](OutputFile* file, std::uint64_t pos, const char* data, std::size_t size) {
        if (plan.on_write) plan.on_write();
        return platform::write_file_at(file, pos, data, size);
    };
    CardImage image;
    std::unique_ptr<CardVolume> earlier;
    if (!open_image(run, card.size(), continued, setup, image, earlier)) return -1;
    TextScanSetup scan;
    scan.directory = run.dir;
    scan.block_size = 4096;
    scan.reader_hooks = image_hooks(image, earlier.get());
    int looks = 0;
    scan.interrupted = [&looks, &plan] { return plan.stop_at >= 0 && ++looks > plan.stop_at; };
    if (plan.adjust) plan.adjust(scan);
    capture_output();
    const int result = scan_text_card(volume, day_range("20240301", "20240331"), scan);
    captured_output();
    EXPECT_TRUE(finish_card_image(image));
    return result;
}

// True when the mapfile of `run` says every byte of the card was read or found bad for good.
bool map_finished(const ImageRun& run)
{
    std::ifstream file(run.image_path() + ".map", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    RescueMap map;
    return parse_rescue_map(text.str(), map) && map.current_status == '+';
}

// Copies every file of `from` into the empty directory `to`.
void copy_files(const std::string& from, const std::string& to)
{
    for (const auto& entry : std::filesystem::directory_iterator(from))
        std::filesystem::copy_file(entry.path(), to + "/" + entry.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
}

TEST(Continue, TextRunsStoppedAndContinuedStoreEveryLineOfOneRunExactlyOnce)
{
    const std::string text = tricky_text_card(mebibyte + 333, 7);
    const Bytes card(text.begin(), text.end());
    const std::uint64_t sectors = (card.size() + 511) / 512;
    std::mt19937 random(7);
    std::set<std::uint64_t> bad;
    for (int i = 0; i < 6; ++i) {
        const std::uint64_t first = random() % sectors;
        for (std::uint64_t s = first; s < std::min(sectors, first + 1 + random() % 30); ++s) bad.insert(s);
    }
    for (const bool failing : {false, true}) {
        const std::set<std::uint64_t> failing_sectors = failing ? bad : std::set<std::uint64_t>{};
        TempDir whole;
        EXPECT_EQ(text_run(card, failing_sectors, {whole.path()}, false, {}), failing ? text_scan_incomplete : 0);
        const std::vector<std::string> expected = stored_lines(whole.path());
        ASSERT_GT(expected.size(), 1000u);
        // Stopped at the first look, in the first pass, and (with failing sectors) in the later passes; each
        // continuation stopped again, a few looks further on, until one ends.
        for (const int stop_at : failing ? std::vector<int>{0, 40, 200, 262} : std::vector<int>{5}) {
            TempDir dir;
            const ImageRun run{dir.path()};
            int result = text_run(card, failing_sectors, run, false, {stop_at, nullptr, nullptr});
            int runs = 1;
            while (result == text_scan_incomplete && !map_finished(run) && runs < 60) {
                result = text_run(card, failing_sectors, run, true, {stop_at + 24 * runs, nullptr, nullptr});
                ++runs;
            }
            EXPECT_TRUE(map_finished(run)) << "stop at " << stop_at;
            EXPECT_TRUE(stored_lines(dir.path()) == expected)
                << "failing " << failing << ", stop at " << stop_at << ", " << runs << " runs";
        }
    }
}

// A run that reads the range first leaves the card's other areas untried in its mapfile when it is stopped; the
// runs that go on from it read what the mapfile left, and every line is stored once.
TEST(Continue, ARunThatReadTheRangeFirstIsContinuedWhereItsMapfileSays)
{
    std::string text;
    for (unsigned i = 0; text.size() < mebibyte; ++i) {
        char line[40];
        // The lines of March 2024 lie in the card's last third, those before it a year earlier.
        std::snprintf(line, sizeof line, "%s%02u%02u%02u0A0102030405060708090A\r\n",
                      text.size() < mebibyte * 2 / 3 ? "20230315" : "20240315", i / 3600 % 24, i / 60 % 60, i % 60);
        text += line;
    }
    const Bytes card(text.begin(), text.end());
    TempDir whole;
    EXPECT_EQ(text_run(card, {}, {whole.path()}, false, {}), 0);
    const std::vector<std::string> expected = stored_lines(whole.path());
    ASSERT_GT(expected.size(), 9000u);
    const auto range_first = [](TextScanSetup& scan) { scan.reader_hooks.range_first = true; };
    for (const int stop_at : {0, 3, 60, 200}) {
        TempDir dir;
        const ImageRun run{dir.path()};
        int result = text_run(card, {}, run, false, {stop_at, nullptr, range_first});
        // Stopped long before its first pass in card order would come to the range, the run has stored lines of it.
        if (stop_at == 60) EXPECT_FALSE(stored_lines(dir.path()).empty());
        int runs = 1;
        while (result == text_scan_incomplete && !map_finished(run) && runs < 60) {
            result = text_run(card, {}, run, true, {stop_at + 24 * runs, nullptr, range_first});
            ++runs;
        }
        EXPECT_TRUE(map_finished(run)) << "stop at " << stop_at;
        EXPECT_TRUE(stored_lines(dir.path()) == expected) << "stop at " << stop_at << ", " << runs << " runs";
    }
}

TEST(Continue, AfterAKillAtAnyMomentTheContinuationLosesNoLine)
{
    const std::string text = tricky_text_card(mebibyte / 2 + 77, 11);
    const Bytes card(text.begin(), text.end());
    const std::set<std::uint64_t> bad = {100, 101, 102, 500, 777};
    TempDir whole;
    text_run(card, bad, {whole.path()}, false, {});
    const std::vector<std::string> expected = stored_lines(whole.path());
    for (const int kill_at : {3, 41, 90}) {
        // The files as a kill at the `kill_at`th write of the image leaves them.
        TempDir dir, killed;
        int writes = 0;
        RunPlan plan;
        plan.on_write = [&] {
            if (++writes == kill_at) copy_files(dir.path(), killed.path());
        };
        text_run(card, bad, {dir.path()}, false, plan);
        ASSERT_GE(writes, kill_at);
        text_run(card, bad, {killed.path()}, true, {});
        std::vector<std::string> got = stored_lines(killed.path());
        // Lines may be stored twice, never lost.
        std::vector<std::string> missing;
        std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
        EXPECT_TRUE(missing.empty()) << "kill at write " << kill_at << ": " << missing.size() << " lines lost";
    }
}

// The files of a run as a power cut would leave them: the image and its mapfile as they stand (the
// mapfile is stored whole and synced, and calls read only image bytes synced before it), every other
// file as it was when it was last synced, and gone when it never was.
struct PowerCut {
    std::string dir;                                   // the run's directory
    std::map<std::string, std::string> synced;         // each file's content at its last sync
    std::map<OutputFile*, std::string> names;          // the open files' names

    // Notes what `name` holds now, at a sync of it.
    void note_sync(const std::string& name)
    {
        std::ifstream file(dir + "/" + name, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        synced[name] = content.str();
    }

    // Writes the files a power cut leaves now into the empty directory `to`.
    void leave_in(const std::string& to) const
    {
        for (const char* name : {"card.img", "card.img.map"})
            if (std::filesystem::exists(dir + "/" + name))
                std::filesystem::copy_file(dir + "/" + name, to + "/" + name);
        for (const auto& [name, content] : synced) std::ofstream(to + "/" + name, std::ios::binary) << content;
    }

    // Watches the day-file calls of a text scan.
    void watch(TextScanSetup& scan)
    {
        scan.open_day_file = [this](const std::string& d, const std::string& name) {
            OutputFile* file = platform::open_append_file(d, name);
            if (file != nullptr) names[file] = name;
            return file;
        };
        scan.sync_day_file = [this](OutputFile* file) {
            const bool done = platform::sync_file(file);
            if (done) note_sync(names[file]);
            return done;
        };
    }
};

// A power cut before each write of the image and after the run (the last mapfile written), of a run over
// a card with failing sectors, then a run that goes on from what is left over the card without them: no
// line of the card is lost.
TEST(Continue, AfterAPowerCutAtAnyMapfileTheContinuationLosesNoLine)
{
    const std::string text = tricky_text_card(mebibyte / 2 + 77, 13);
    const Bytes card(text.begin(), text.end());
    const std::set<std::uint64_t> bad = {100, 101, 102, 500, 777};
    // Every line that a run over the failing card stores: the sectors it finds bad are not read again.
    TempDir whole;
    text_run(card, bad, {whole.path()}, false, {});
    const std::vector<std::string> expected = stored_lines(whole.path());
    ASSERT_GT(expected.size(), 500u);

    // A run that rewrites its mapfile at every write of the image, cut before each write and at its end,
    // and one that writes its mapfile only at its start and end, cut at its end.
    for (const bool every_write : {true, false}) {
        TempDir dir;
        PowerCut cut{dir.path(), {}, {}};
        std::deque<TempDir> left;
        RunPlan plan;
        plan.adjust = [&cut](TextScanSetup& scan) { cut.watch(scan); };
        int writes = 0;
        if (every_write)
            plan.on_write = [&] {
                if (writes++ % cut_stride == 0) cut.leave_in(left.emplace_back().path());
            };
        text_run(card, bad, {dir.path()}, false, plan);
        cut.leave_in(left.emplace_back().path());
        ASSERT_GT(left.size(), every_write ? 50u / cut_stride : 0u);
        for (std::size_t at = 0; at < left.size(); ++at) {
            if (!std::filesystem::exists(left[at].path() + "/card.img.map")) continue;
            text_run(card, {}, {left[at].path()}, true, {});
            const std::vector<std::string> got = stored_lines(left[at].path());
            std::vector<std::string> missing;
            std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(),
                                std::back_inserter(missing));
            EXPECT_TRUE(missing.empty()) << "power cut at "
                                         << (at + 1 == left.size() ? std::string("the end") : "write " + std::to_string(at * cut_stride + 1))
                                         << (every_write ? "" : " of a run with two mapfiles") << ": "
                                         << missing.size() << " lines lost";
        }
    }
}

// A day-file write that fails (a full disk) at any moment, the first pass or a later one: the run's mapfile
// calls read nothing whose lines were not stored, so a run that goes on from it over the same card loses no line.
TEST(Continue, AFailedStoreLeavesNothingCalledReadThatWasNotStored)
{
    const std::string text = tricky_text_card(mebibyte / 2 + 77, 17);
    const Bytes card(text.begin(), text.end());
    const std::set<std::uint64_t> bad = {100, 101, 102, 500, 777};
    TempDir whole;
    int writes = 0;
    RunPlan counting;
    counting.adjust = [&writes](TextScanSetup& scan) {
        scan.write_day_file = [&writes](OutputFile* file, const char* data, std::size_t size) {
            ++writes;
            return platform::write_lines(file, data, size);
        };
    };
    text_run(card, bad, {whole.path()}, false, counting);
    const std::vector<std::string> expected = stored_lines(whole.path());
    ASSERT_GT(writes, 40);
    // The first writes, writes spread over the first pass, and the last ones, those of the later passes.
    std::set<int> fail_ats = {1, 2, 3};
    const int spread = writes * cut_stride / 20;
    for (int at = spread; at < writes; at += spread) fail_ats.insert(at);
    for (int at = writes - 12; at <= writes; at += cut_stride) fail_ats.insert(at);
    for (const int fail_at : fail_ats) {
        TempDir dir;
        int count = 0;
        RunPlan failing;
        failing.adjust = [&count, fail_at](TextScanSetup& scan) {
            scan.write_day_file = [&count, fail_at](OutputFile* file, const char* data, std::size_t size) {
                return ++count >= fail_at ? std::size_t{0} : platform::write_lines(file, data, size);
            };
        };
        EXPECT_EQ(text_run(card, bad, {dir.path()}, false, failing), text_scan_failed) << fail_at;
        text_run(card, bad, {dir.path()}, true, {});
        const std::vector<std::string> got = stored_lines(dir.path());
        std::vector<std::string> missing;
        std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
        EXPECT_TRUE(missing.empty()) << "write " << fail_at << " of " << writes << " failed: " << missing.size()
                                     << " lines lost";
    }
}

// The areas the mapfile of `run` marks read ('+').
StatusMap finished_of(const ImageRun& run)
{
    std::ifstream file(run.image_path() + ".map", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    RescueMap map;
    StatusMap finished;
    if (!parse_rescue_map(text.str(), map)) return finished;
    for (const MapArea& area : map.areas)
        if (area.status == '+') mark_status(finished, area.pos, area.size, '+');
    return finished;
}

// A '+' stands only behind records stored for good, so a store that fails later withdraws none: the last
// mapfile of a run whose day-file write fails still calls read every area an earlier one did, and the run
// that goes on from it does not store those lines again.
TEST(Continue, AStoreThatFailsWithdrawsNoAreaAnEarlierMapfileCalledRead)
{
    const std::string text = tricky_text_card(mebibyte / 2 + 77, 17);
    const Bytes card(text.begin(), text.end());
    const std::set<std::uint64_t> bad = {100, 101, 102, 500, 777};
    TempDir whole;
    int writes = 0;
    RunPlan counting;
    counting.on_write = [] {};
    counting.adjust = [&writes](TextScanSetup& scan) {
        scan.write_day_file = [&writes](OutputFile* file, const char* data, std::size_t size) {
            ++writes;
            return platform::write_lines(file, data, size);
        };
    };
    text_run(card, bad, {whole.path()}, false, counting);
    const std::vector<std::string> expected = stored_lines(whole.path());
    for (const int fail_at : {writes / 3, writes * 2 / 3, writes - 2}) {
        TempDir dir;
        const ImageRun run{dir.path()};
        StatusMap called_read;
        int count = 0;
        RunPlan failing;
        failing.on_write = [&] {
            for (const auto& [pos, span] : finished_of(run).spans)
                if (span.status == '+') mark_status(called_read, pos, span.size, '+');
        };
        failing.adjust = [&count, fail_at](TextScanSetup& scan) {
            scan.write_day_file = [&count, fail_at](OutputFile* file, const char* data, std::size_t size) {
                return ++count >= fail_at ? std::size_t{0} : platform::write_lines(file, data, size);
            };
        };
        ASSERT_EQ(text_run(card, bad, run, false, failing), text_scan_failed) << fail_at;
        ASSERT_FALSE(called_read.spans.empty()) << fail_at;
        const StatusMap last = finished_of(run);
        for (const auto& [pos, span] : called_read.spans) {
            if (span.status != '+') continue;
            std::uint64_t until = 0;
            EXPECT_TRUE(status_run_at(last, '+', pos, until) && until >= pos + span.size)
                << "write " << fail_at << ": bytes from " << pos << " withdrawn";
        }
        // Going on stores every line; those of the areas kept read are not stored twice.
        text_run(card, bad, run, true, {});
        std::vector<std::string> got = stored_lines(dir.path());
        std::vector<std::string> missing;
        std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
        EXPECT_TRUE(missing.empty()) << "write " << fail_at << ": " << missing.size() << " lines lost";
        EXPECT_LT(got.size(), 2 * expected.size()) << "write " << fail_at;
    }
}

// Runs a binary scan of `card` into `run`, making or continuing its image; Escape at the `escape_at`th key poll.
int binary_run(const Bytes& card, const ImageRun& run, bool continued, int escape_at, PowerCut* cut = nullptr)
{
    MemoryVolume volume(card);
    FixedClock clock(1000);
    CardImageSetup setup;
    setup.clock = &clock;
    CardImage image;
    std::unique_ptr<CardVolume> earlier;
    if (!open_image(run, card.size(), continued, setup, image, earlier)) return -1;
    std::deque<int> keys(std::max(escape_at, 0), 0);
    if (escape_at >= 0) keys.push_back(27);
    ScriptedKeys scripted(keys);
    // Each run's files get names of their own: the clock moves on between runs.
    static std::int64_t now = 1733800000;
    FixedClock file_clock(now += 100);
    UploadWriter writer = make_upload_writer("CON1", run.dir, file_clock);
    if (cut != nullptr)
        writer.sync_file = [cut](OutputFile* file, const std::string& name) {
            const bool done = platform::sync_file(file);
            if (done) cut->note_sync(name);
            return done;
        };
    capture_output();
    const int result = scan_binary_card(volume, 1704067200, 1706659200, scripted, writer,
                                        image_hooks(image, earlier.get()), nullptr);
    captured_output();
    EXPECT_TRUE(finish_card_image(image));
    return result;
}

TEST(Continue, BinaryRunsStoppedWithEscapeAndContinuedStoreEveryRecordExactlyOnce)
{
    std::vector<Bytes> sectors;
    for (int i = 0; i < 5 * 2048 + 100; ++i)
        sectors.push_back(sector_with({record(1704067200 + 60 * i, 2), record(1704067200 + 60 * i + 30, 3)}));
    const Bytes card = card_with(sectors);
    TempDir whole;
    EXPECT_EQ(binary_run(card, {whole.path()}, false, -1), 0);
    const std::vector<std::string> expected = stored_lines(whole.path());
    ASSERT_EQ(expected.size(), 2 * sectors.size());
    // Escape at the key polls of each run in turn (one each mebibyte), then a run to the end.
    const std::vector<std::vector<int>> stops = {{0}, {1}, {3}, {1, 3, 4}};
    for (const std::vector<int>& escapes : stops) {
        TempDir dir;
        const ImageRun run{dir.path()};
        for (std::size_t i = 0; i < escapes.size(); ++i) binary_run(card, run, i != 0, escapes[i]);
        EXPECT_EQ(binary_run(card, run, true, -1), 0);
        EXPECT_TRUE(map_finished(run));
        EXPECT_TRUE(stored_lines(dir.path()) == expected) << "Escape at polls " << escapes.front() << "...";
    }
}

// A power cut after a run that made an image of a binary card: the run that goes on from what is left
// stores every record.
TEST(Continue, AfterAPowerCutAtTheEndTheBinaryContinuationLosesNoRecord)
{
    std::vector<Bytes> sectors;
    for (int i = 0; i < 3 * 2048; ++i) sectors.push_back(sector_with({record(1704067200 + 60 * i, 2)}));
    const Bytes card = card_with(sectors);
    TempDir whole;
    EXPECT_EQ(binary_run(card, {whole.path()}, false, -1), 0);
    const std::vector<std::string> expected = stored_lines(whole.path());
    TempDir dir, left;
    PowerCut cut{dir.path(), {}, {}};
    EXPECT_EQ(binary_run(card, {dir.path()}, false, -1, &cut), 0);
    cut.leave_in(left.path());
    binary_run(card, {left.path()}, true, -1);
    const std::vector<std::string> got = stored_lines(left.path());
    std::vector<std::string> missing;
    std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << missing.size() << " records lost";
}

}  // namespace
