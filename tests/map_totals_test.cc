// What a stopped run with an image tells of it, and what a continued run finds done, from the image's
// mapfile; and the command line that goes on from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/map_totals.h"

namespace {

// One mebibyte, 1,048,576 bytes, the unit that megabytes_text rounds to.
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// The areas are given in the cases' order: offset, size and status character.
RescueMap map_of(std::vector<MapArea> areas)
{
    RescueMap map;
    map.areas = std::move(areas);
    return map;
}

TEST(MapTotals, SumsTheAreasByStatus)
{
    // Traced: the '+' areas give 10 + 6 = 16 read, '?' gives 20 untried, '*' 3 plus '/' 4 gives 7
    // failed, '-' gives 5 bad, and the total is 48.
    const MapTotals totals =
        map_totals(map_of({{0, 10, '+'}, {10, 20, '?'}, {30, 3, '*'}, {33, 4, '/'}, {37, 5, '-'}, {42, 6, '+'}}));
    EXPECT_EQ(totals.total, 48u);
    EXPECT_EQ(totals.read, 16u);
    EXPECT_EQ(totals.untried, 20u);
    EXPECT_EQ(totals.failed, 7u);
    EXPECT_EQ(totals.bad, 5u);
}

TEST(MapTotals, MegabytesText)
{
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 MB"},           {1, "<0.1 MB"},        {mib / 10 - 1, "<0.1 MB"}, {mib / 10 + 1, "0.1 MB"},
        {mib, "1.0 MB"},       {10 * mib - 1, "10.0 MB"}, {10 * mib, "10 MB"}, {56 * mib + 5, "56 MB"},
        {128 * mib, "128 MB"},
    };
    // Zero prints as "0 MB" and any smaller amount above zero as "<0.1 MB". Below 10 MB one
    // decimal is shown, so 10*mib-1 is "10.0 MB". From 10 MB whole numbers are shown, so 56 MB
    // plus 5 bytes is "56 MB".
    for (const auto& c : cases) EXPECT_EQ(megabytes_text(c.bytes), c.text) << c.bytes;
}

TEST(MapTotals, StopSummaryNamesWhatIsLeftAndTheWayOn)
{
    // The command is echoed verbatim as the last line of a stop summary.
    const std::string command = "RecoverQelSD --continue --image card.img E: 20240101 20240131 AB12";
    const struct {
        const char* name;
        std::vector<MapArea> areas;
        std::vector<std::string> lines;
    } cases[] = {
        {"a stop in the first pass",
         {{0, 25 * mib, '+'}, {25 * mib, 103 * mib, '?'}},
         {"The image holds 25 MB of 128 MB read; 103 MB not tried yet.\n",
          "To go on where this run stopped: " + command + "\n"}},
        {"a stop in a later pass, with failed and bad areas",
         {{0, 100 * mib, '+'}, {100 * mib, 2048, '/'}, {100 * mib + 2048, 1024, '-'}, {100 * mib + 3072, 28 * mib - 3072, '?'}},
         {"The image holds 100 MB of 128 MB read; 27 MB not tried yet, <0.1 MB to try again sector by sector, "
          "2 sectors unreadable.\n",
          "To go on where this run stopped: " + command + "\n"}},
        {"a card read whole", {{0, 128 * mib, '+'}}, {}},
        {"a card finished with bad sectors", {{0, 64 * mib, '+'}, {64 * mib, 512, '-'}, {64 * mib + 512, 64 * mib - 512, '+'}}, {}},
    };
    // A map with no '?' area gives no lines, even with '-' sectors left. In the second case 2048
    // '/' bytes show as "<0.1 MB" and 1024 '-' bytes as 2 sectors.
    for (const auto& c : cases) EXPECT_EQ(stop_summary(map_of(c.areas), command), c.lines) << c.name;
}

TEST(MapTotals, ContinueSummarySaysWhatAnEarlierRunRead)
{
    EXPECT_EQ(continue_summary(map_of({{0, 56 * mib, '+'}, {56 * mib, 72 * mib, '?'}})),
              "56 MB of 128 MB were read by an earlier run; 72 MB left.\n");
    // The untried area shrinks by 3072 bytes, so "left" drops from 72 to 71 MB. Only the 1024 '-'
    // bytes are reported, as 2 unreadable sectors.
    EXPECT_EQ(continue_summary(map_of({{0, 56 * mib, '+'}, {56 * mib, 1024, '-'}, {56 * mib + 1024, 2048, '*'},
                                       {56 * mib + 3072, 72 * mib - 3072, '?'}})),
              "56 MB of 128 MB were read by an earlier run; 71 MB left (and 2 sectors found unreadable).\n");
}

TEST(MapTotals, ContinueCommandLine)
{
    const struct {
        std::vector<std::string> args;
        bool continuing;
        const char* line;
    } cases[] = {
        {{"RecoverQelSD", "--image", "card.img", "E:", "20240101", "20240131"}, false,
         "RecoverQelSD --continue --image card.img E: 20240101 20240131"},
        {{"RecoverQelSD", "--image", "card.img", "--continue", "E:", "20240101", "20240131"}, true,
         "RecoverQelSD --image card.img --continue E: 20240101 20240131"},
        {{"/opt/my tools/RecoverQelSD", "--image=my card.img", "E:", "20240101", "20240131", "A\"B "}, false,
         "\"/opt/my tools/RecoverQelSD\" --continue \"--image=my card.img\" E: 20240101 20240131 \"A\\\"B \""},
        {{"RecoverQelSD", "", "20240101", "20240131"}, false, "RecoverQelSD --continue \"\" 20240101 20240131"},
    };
    // When not continuing, --continue goes right after the program name; when continuing, the
    // arguments stay as given. Empty arguments and arguments with spaces or quotes are
    // double-quoted, and quotes inside them are backslash-escaped.
    for (const auto& c : cases) EXPECT_EQ(continue_command_line(c.args, c.continuing), c.line);
}

}  // namespace
