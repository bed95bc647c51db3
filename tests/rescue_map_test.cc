// Rescue mapfiles: what the parser takes and refuses, what the writer writes, and
// how finished areas are looked up.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "services/rescue_map.h"

namespace {

// One mapfile text the parser must take, with the status-line values and areas it must give back;
// `what` labels a failing case, and `current_pass` is 1 where the text has no pass.
struct GoodMap {
    const char* what;
    const char* text;
    std::uint64_t current_pos;
    char current_status;
    int current_pass;
    std::vector<MapArea> areas;
};

// Numbers may come in three bases. In the second case "010" is octal 8 and "0x3f8" is 1016, so the
// areas run 0..8 and 8..1024 without a gap. An area of size 0 at 0 may be followed by another area
// at 0, so an empty area does not break contiguity.
const std::vector<GoodMap> good_maps = {
    {"as the rescue tool writes it",
     "# Mapfile. Created by GNU ddrescue version 1.27\n"
     "# Command line: ddrescue -d -c18 /dev/fd0 fdimage mapfile\n"
     "# current_pos  current_status  current_pass\n"
     "0x00120000     ?               1\n"
     "#      pos        size  status\n"
     "0x00000000  0x00117000  +\n"
     "0x00117000  0x00000200  -\n"
     "0x00117200  0x00001000  /\n"
     "0x00118200  0x00007E00  *\n"
     "0x00120000  0x00048000  ?\n",
     0x120000, '?', 1,
     {{0, 0x117000, '+'}, {0x117000, 0x200, '-'}, {0x117200, 0x1000, '/'}, {0x118200, 0x7E00, '*'},
      {0x120000, 0x48000, '?'}}},
    {"decimal, octal and lower-case hexadecimal", "1024 + 3\n0 010 +\n8 0x3f8 -\n", 1024, '+', 3,
     {{0, 8, '+'}, {8, 0x3F8, '-'}}},
    {"a status line without its pass, from an old version", "0 +\n0 512 +\n", 0, '+', 1, {{0, 512, '+'}}},
    {"comments after blanks, blank lines, CR LF, tabs",
     "\r\n  # note\r\n0\t-\t2  # retrying\r\n\r\n0 512 + # good\r\n", 0, '-', 2, {{0, 512, '+'}}},
    {"no areas at all", "0 ? 1\n", 0, '?', 1, {}},
    {"the first area need not start at 0", "0 + 1\n4096 512 +\n", 0, '+', 1, {{4096, 512, '+'}}},
    {"an empty area", "0 + 1\n0 0 +\n0 512 -\n", 0, '+', 1, {{0, 0, '+'}, {0, 512, '-'}}},
    {"the last line without a line end", "0 F 1\n0 512 +", 0, 'F', 1, {{0, 512, '+'}}},
};

TEST(RescueMap, ParsesValidMapfiles)
{
    for (const GoodMap& good : good_maps) {
        RescueMap map;
        // ASSERT ends the loop at the first refused text, so the fields of a half-filled map are
        // never compared.
        ASSERT_TRUE(parse_rescue_map(good.text, map)) << good.what;
        EXPECT_EQ(map.current_pos, good.current_pos) << good.what;
        EXPECT_EQ(map.current_status, good.current_status) << good.what;
        EXPECT_EQ(map.current_pass, good.current_pass) << good.what;
        // Areas are compared in order, one by one, so a merged or reordered list fails here.
        EXPECT_TRUE(map.areas == good.areas) << good.what;
    }
}

TEST(RescueMap, RefusesInvalidMapfiles)
{
    // Each text breaks one rule: the status line comes first with a known status and a decimal
    // pass of at least 1, each area has exactly a position, a size and one status, areas follow on
    // without gap or overlap, and every end stays within 2^63 - 1. For example, "1
    // 0x7FFFFFFFFFFFFFFF" ends at 1 + (2^63 - 1) = 2^63, one byte too far.
    const std::vector<std::pair<const char*, const char*>> bad_maps = {
        {"empty", ""},
        {"comments only", "# Mapfile\n# nothing else\n"},
        {"an area line where the status line belongs", "0 512 +\n"},
        {"an unknown status on the status line", "0 X 1\n0 512 +\n"},
        {"pass 0", "0 + 0\n0 512 +\n"},
        {"a hexadecimal pass", "0 + 0x1\n0 512 +\n"},
        {"a fractional pass", "0 + 1.5\n0 512 +\n"},
        {"a status of the status line only, in an area", "0 + 1\n0 512 F\n"},
        {"an area without status", "0 + 1\n0 512\n"},
        {"a word after an area", "0 + 1\n0 512 + extra\n"},
        {"a status of two characters", "0 + 1\n0 512 ++\n"},
        {"a negative size", "0 + 1\n0 -5 +\n"},
        {"a digit 8 in an octal number", "0 + 1\n0 08 +\n"},
        {"a bare 0x", "0 + 1\n0x 512 +\n"},
        {"a letter in a decimal number", "0 + 1\n0 51a +\n"},
        {"a gap between areas", "0 + 1\n0 512 +\n1024 512 -\n"},
        {"overlapping areas", "0 + 1\n0 512 +\n256 512 -\n"},
        {"a position beyond 2^63 - 1", "0 + 1\n0x8000000000000000 1 +\n"},
        {"an area that ends beyond 2^63 - 1", "0 + 1\n1 0x7FFFFFFFFFFFFFFF +\n"},
        {"a '#' inside a number", "0 + 1\n0 512#x +\n"},
        {"the image itself given as the mapfile", "\x7f" "ELF\x02\x01\x01\n\x00\x00\n"},
    };
    for (const auto& [what, text] : bad_maps) {
        // A fresh map for each text, so nothing read from an earlier case can make a later one
        // look accepted.
        RescueMap map;
        EXPECT_FALSE(parse_rescue_map(text, map)) << what;
    }
}

TEST(RescueMap, WritesTheFormatOfTheRescueToolAndReadsItBack)
{
    RescueMap map;
    map.current_pos = 0x20200;
    map.current_status = '?';
    append_map_area(map, 0, 0x20000, '+');
    append_map_area(map, 0x20000, 0x200, '-');
    append_map_area(map, 0x20200, 0x100000000, '?');
    // The given header comes first, then the two fixed comment lines. Numbers are hexadecimal
    // padded to eight digits, and a wider size such as 0x100000000 is written whole. The pass
    // comes out as 1 though it was never set.
    const std::string text = format_rescue_map(map, "# Mapfile. Created by a test\n");
    EXPECT_EQ(text,
              "# Mapfile. Created by a test\n"
              "# current_pos  current_status  current_pass\n"
              "0x00020200     ?               1\n"
              "#      pos        size  status\n"
              "0x00000000  0x00020000  +\n"
              "0x00020000  0x00000200  -\n"
              "0x00020200  0x100000000  ?\n");
    RescueMap read;
    // The written text must parse back to the same areas and position, so the writer and the
    // parser agree on the format.
    ASSERT_TRUE(parse_rescue_map(text, read));
    EXPECT_TRUE(read.areas == map.areas);
    EXPECT_EQ(read.current_pos, map.current_pos);
}

TEST(RescueMap, AppendedAreasOfOneStatusMerge)
{
    RescueMap map;
    // The second area starts where the first ends with the same status, so the two become 0..1536.
    // The empty '-' area then takes in the following '-' at 1536, leaving one area of 512, and the
    // change back to '+' starts a new area.
    append_map_area(map, 0, 512, '+');
    append_map_area(map, 512, 1024, '+');
    append_map_area(map, 1536, 0, '-');
    append_map_area(map, 1536, 512, '-');
    append_map_area(map, 2048, 512, '+');
    EXPECT_TRUE(map.areas == (std::vector<MapArea>{{0, 1536, '+'}, {1536, 512, '-'}, {2048, 512, '+'}}));
}

TEST(RescueMap, FinishedAreasMergeAndAnswerLookups)
{
    RescueMap map;
    ASSERT_TRUE(parse_rescue_map("0 + 1\n0 100 +\n100 50 +\n150 10 -\n160 40 ?\n200 0 +\n200 300 +\n", map));
    // In the lookup, neighbouring '+' areas form one run: 0..100 and 100..150 end at 150, and the
    // empty area at 200 does not split 200..500.
    const StatusMap finished = status_map_of(map);
    const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
    // Each lookup gives a position, whether it lies in a '+' run, and the end reported. Inside a
    // run the end is that run's end; outside, it is where the next '+' run begins, or the largest
    // uint64 when none follows. So 150, in '-', gives 200, and 500 gives none.
    const std::vector<std::tuple<std::uint64_t, bool, std::uint64_t>> lookups = {
        {0, true, 150}, {149, true, 150}, {150, false, 200}, {199, false, 200},
        {200, true, 500}, {499, true, 500}, {500, false, none}, {none - 1, false, none},
    };
    for (const auto& [pos, inside, until] : lookups) {
        // Reset before each lookup, so a value left by the previous one cannot pass.
        std::uint64_t got = 0;
        EXPECT_EQ(status_run_at(finished, '+', pos, got), inside) << pos;
        EXPECT_EQ(got, until) << pos;
    }
}

// A map of some areas only (those still to be read): setting and clearing bytes, checked against a model of
// one character per byte ('.' a gap), and every lookup of a status against the model.
TEST(StatusMap, SetAndClearKeepTheGaps)
{
    // The fixed seed makes every round the same each time, so a failing round can be replayed from
    // its number.
    std::mt19937 random(9);
    for (int round = 0; round < 200; ++round) {
        StatusMap map;
        // Positions stay below 200 and sizes below 30, so a change ends by byte 228, inside the
        // 240 bytes of the model, and replace never runs past its end.
        std::string model(240, '.');
        for (int change = 0; change < 40; ++change) {
            const std::uint64_t pos = random() % 200;
            const std::uint64_t size = random() % 30;
            // One change in four clears bytes; the others set one of four statuses, overwriting
            // whatever was there.
            if (random() % 4 == 0) {
                clear_status(map, pos, size);
                model.replace(pos, size, size, '.');
            } else {
                const char status = "?*-x"[random() % 4];
                set_status(map, pos, size, status);
                model.replace(pos, size, size, status);
            }
        }
        std::vector<MapArea> expected;
        for (std::size_t i = 0; i < model.size(); ++i) {
            if (model[i] == '.') continue;
            // A byte joins the previous area only with the same status and no gap between them. A
            // '.' ends the run, so two areas of one status on either side of a cleared byte stay
            // apart.
            if (!expected.empty() && expected.back().status == model[i] && expected.back().pos + expected.back().size == i)
                ++expected.back().size;
            else
                expected.push_back({i, 1, model[i]});
        }
        ASSERT_TRUE(map_areas_of(map) == expected) << "round " << round << " " << model;
        const char status = "?*-x"[random() % 4];
        // One status is picked per round and looked up at every byte, both inside and outside its
        // runs.
        for (std::uint64_t pos = 0; pos < model.size(); ++pos) {
            std::uint64_t until = 0;
            const bool inside = status_run_at(map, status, pos, until);
            ASSERT_EQ(inside, model[pos] == status) << pos << " " << model;
            std::uint64_t want = pos;
            if (inside) {
                while (want < model.size() && model[want] == status) ++want;
            } else {
                while (want < model.size() && model[want] != status) ++want;
                // With no later byte of that status, the map must answer the largest uint64, as
                // the rescue map lookup above does.
                if (want == model.size()) want = std::numeric_limits<std::uint64_t>::max();
            }
            ASSERT_EQ(until, want) << pos << " " << model;
        }
    }
}

// The areas that marking gives, checked against a model of one status character per byte: each mark
// overwrites its bytes, a gap before a mark past the end is '?', and neighbours of one status merge.
TEST(StatusMap, MarksAgreeWithAStatusPerByte)
{
    // A different fixed seed gives marks their own reproducible sequence.
    std::mt19937 random(5);
    for (int round = 0; round < 200; ++round) {
        StatusMap map;
        std::string model;
        for (int mark = 0; mark < 40; ++mark) {
            const std::uint64_t pos = random() % 200;
            const std::uint64_t size = random() % 30;
            const char status = "+-?*/"[random() % 5];
            mark_status(map, pos, size, status);
            // A mark of size 0 leaves the model unchanged, and skips the chance of a cut, so the
            // final comparison also shows that such a mark changes nothing in the map.
            if (size == 0) continue;
            // A mark beyond the end fills the gap before it with '?'. With a 10-byte model, a mark
            // of 5 at 20 makes bytes 10..19 '?' and 20..24 the status.
            if (model.size() < pos + size) model.resize(pos + size, '?');
            model.replace(pos, size, size, status);
            if (random() % 8 == 0) {
                // A cut point may lie beyond the model's end (up to 219), in which case the model
                // keeps its length.
                const std::uint64_t cut = random() % 220;
                cut_status_map(map, cut);
                if (model.size() > cut) model.resize(cut);
            }
        }
        RescueMap expected;
        // The expected areas are built one byte at a time, relying on append_map_area's merging of
        // equal neighbours to form the runs.
        for (std::size_t i = 0; i < model.size(); ++i) append_map_area(expected, i, 1, model[i]);
        ASSERT_TRUE(map_areas_of(map) == expected.areas) << "round " << round;
        EXPECT_EQ(status_map_end(map), model.size());
        // The marked map written as areas and read back through status_map_of gives the same
        // areas.
        EXPECT_TRUE(map_areas_of(status_map_of(expected)) == expected.areas);
    }
}

}  // namespace
