#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/dates.h"
#include "textcard/text_scan.h"
#include "textcard/torn_line.h"
#include "tests/test_support.h"

namespace {

const DayRange march = day_range("20240301", "20240331");

// A record line of 15 March 2024 at `hhmmss` as the card holds it.
std::string line(const std::string& hhmmss, const std::string& end = "\r\n")
{
    return "20240315" + hhmmss + "0A0102030405060708090A" + end;
}

// A whole record line the scan wrote without a line end: on the card its 36 bytes after "20" were followed by a NUL.
const std::string unended = line("100000", "XY");

// Runs a scan of `card` into `dir`; returns its console text.
std::string scan_into(const TempDir& dir, const std::string& card, TextScanSetup setup = {})
{
    setup.directory = dir.path();
    MemoryVolume volume(Bytes(card.begin(), card.end()));
    capture_output();
    const int code = scan_text_card(volume, march, setup);
    const std::string console = captured_output();
    EXPECT_EQ(code, console.find("Cannot") == std::string::npos ? 0 : 1) << console;
    return console;
}

TEST(TornLine, OnlyBytesPastWholeRecordLinesAreTorn)
{
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 0}, {1, 1}, {12, 12}, {37, 37}, {38, 0}, {39, 1}, {76, 0}, {80, 4}};
    for (const auto& [after, torn] : cases) EXPECT_EQ(torn_line_bytes(after), torn) << after;
}

struct FindCase {
    const char* what;
    std::string content;
    std::uint64_t torn;
};

TEST(TornLine, FindsTheBytesPastTheLastLineFeed)
{
    const std::string lines = line("110000") + line("120000");
    const std::vector<FindCase> cases = {
        {"whole lines", lines, 0},
        {"a torn last line", lines + "2024031513", 10},
        {"only a torn line", "20240315", 8},
        {"a whole line without its end", lines + unended, 0},
        {"a torn line after one without its end", lines + unended + "2024", 4},
        // Farther back than one block of the backward read.
        {"a line feed long before the end", "x\n" + std::string(70000, 'A'), 70000 % 38},
        {"no line feed at all", std::string(70000, 'A'), 70000 % 38},
    };
    for (const FindCase& c : cases) {
        TempDir dir;
        dir.write("20240315.txt", c.content);
        std::uint64_t torn = 99;
        ASSERT_TRUE(find_torn_line(dir.path(), "20240315.txt", c.content.size(), torn)) << c.what;
        EXPECT_EQ(torn, c.torn) << c.what;
    }
    TempDir dir;
    std::uint64_t torn = 0;
    EXPECT_FALSE(find_torn_line(dir.path(), "20240315.txt", 10, torn));
}

// A run killed while it appended to a day file left its last line cut at any length. The next run cuts
// those bytes off before it appends, says so, and leaves the file as a run on the whole file would.
TEST(TornLine, ARunAfterATornLastLineLeavesWhatARunOnTheWholeFileLeaves)
{
    const std::string torn_line = line("120000");
    const std::string card = torn_line + line("130000");
    for (const std::string& before : {line("110000"), line("110000") + unended}) {
        TempDir whole;
        whole.write("20240315.txt", before);
        EXPECT_EQ(scan_into(whole, card), "Scanning card...\n\n");
        const std::string expected = whole.read("20240315.txt");
        for (std::size_t cut = 1; cut < torn_line.size(); ++cut) {
            TempDir dir;
            dir.write("20240315.txt", before + torn_line.substr(0, cut));
            EXPECT_EQ(scan_into(dir, card), "Scanning card...\nCut " + std::to_string(cut) +
                                                " bytes of a torn last line from 20240315.txt.\n\n")
                << cut;
            EXPECT_EQ(dir.read("20240315.txt"), expected) << cut;
        }
    }
}

TEST(TornLine, AWholeLastLineIsKept)
{
    // A file whose last line is whole, with or without its end, is appended to as it is, also when the
    // scan opens it again after another day's file.
    for (const std::string& before : {std::string(), line("110000"), line("110000") + unended}) {
        TempDir dir;
        if (!before.empty()) dir.write("20240315.txt", before);
        const std::string card = line("120000") + "20240316120000" + "0A0102030405060708090A\r\n" + line("130000");
        EXPECT_EQ(scan_into(dir, card), "Scanning card...\n\n");
        EXPECT_EQ(dir.read("20240315.txt"), before + line("120000") + line("130000"));
    }
}

TEST(TornLine, ATornLineThatCannotBeCutStopsTheScan)
{
    TempDir dir;
    dir.write("20240315.txt", line("110000") + "20240315");
    TextScanSetup setup;
    setup.cut_day_file = [](OutputFile*, std::uint64_t) { return false; };
    EXPECT_EQ(scan_into(dir, line("120000"), setup), "Scanning card...\nCannot write output file.\n");
    // Nothing was appended onto the torn bytes.
    EXPECT_EQ(dir.read("20240315.txt"), line("110000") + "20240315");
}

}  // namespace
