// What the first bytes of a card say of its kind: record lines of a text-log card, or records of a binary card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/card_kind_hint.h"
#include "services/range_days.h"
#include "tests/test_support.h"

namespace {

bool text_holds_line(const std::string& text)
{
    return holds_record_line(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The case list pins down what holds_record_line takes as a record line: 36 characters, here a
// 16-character time field and 20 more upper-case hex digits, then CR LF. Each case changes one
// thing from that line, and every changed case must fail.
TEST(CardKindHint, FindsARecordLine)
{
    // This line is 36 characters before its CR LF, so substr(0, 36) is the line without its ending
    // and substr(0, 37) keeps only the CR.
    const std::string line = "202403151200000A0102030405060708090A\r\n";
    const struct {
        const char* what;
        std::string bytes;
        bool found;
    } cases[] = {
        {"a line alone", line, true},
        {"after other bytes", std::string(1000, '\0') + "xx" + line, true},
        {"no line end", line.substr(0, 36) + "\n\n", false},
        {"cut short by the end", line.substr(0, 37), false},
        {"a lower-case digit", "202403151200000a0102030405060708090A\r\n", false},
        {"a letter in the time", "2024031512000A0A0102030405060708090A\r\n", false},
        {"not of this century", "192403151200000A0102030405060708090A\r\n", false},
        {"a line too long", "202403151200000A0102030405060708090AB\r\n", false},
        {"nothing", std::string(4096, '\0'), false},
    };
    // The case's label goes with any failed expectation, so a failing row can be told apart from
    // the others.
    for (const auto& c : cases) EXPECT_EQ(text_holds_line(c.bytes), c.found) << c.what;
}

TEST(CardKindHint, FindsBinaryRecords)
{
    // This is the same instant as new_year below, 2024-01-01 00:00:00 UTC.
    const std::int64_t time = 1704067200;
    const Bytes two = sector_with({record(time, 2), record(time + 60, 2)});
    EXPECT_TRUE(holds_binary_records(two.data()));
    const Bytes one = sector_with({record(time, 2)});
    // One record alone is not enough: the check needs at least two records in the sector.
    EXPECT_FALSE(holds_binary_records(one.data()));
    // An all-zero sector holds no records. Each buffer passed here is at least 512 bytes long.
    EXPECT_FALSE(holds_binary_records(Bytes(512, 0).data()));
    std::string text;
    while (text.size() < 512) text += "202403151200000A0102030405060708090A\r\n";
    // A sector filled with text record lines must not pass for binary records, so the two checks
    // tell the kinds apart.
    EXPECT_FALSE(holds_binary_records(reinterpret_cast<const std::uint8_t*>(text.data())));
}

TEST(CardKindHint, FindsThreeBinaryRecordsInAWholeSectorOfTheLoggingData)
{
    const std::int64_t time = 1704067200;
    const Bytes three = sector_with({record(time, 2), record(time + 60, 9), record(time + 120, 2)});
    // Unlike holds_binary_records, binary_records_among needs three records, so this two-record
    // sector must fail.
    const Bytes two = sector_with({record(time, 2), record(time + 60, 9)});
    // A buffer of three sectors' room whose bytes lie on the card from `pos`, with `sector` at `at` in it.
    const auto among = [](const Bytes& sector, std::uint64_t pos, std::size_t at, std::size_t size) {
        Bytes bytes(3 * 512, 0);
        std::copy(sector.begin(), sector.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return binary_records_among(bytes.data(), pos, size);
    };
    // Here pos is the card offset of the buffer's first byte, and at is where the sector sits in
    // the buffer. For example, pos 0x20000 - 100 with at 100 puts the sector at card byte 0x20000,
    // while at 99 puts it at 0x1FFFF, off a 512-byte boundary. With pos 0x20000 - 1024 and at 0,
    // it starts before byte 0x20000. A size of 511 leaves less than one whole sector.
    const struct {
        const char* what;
        const Bytes& sector;
        std::uint64_t pos;
        std::size_t at;
        std::size_t size;
        bool found;
    } cases[] = {
        {"the first sector of the logging data", three, 0x20000, 0, 1536, true},
        {"a later whole sector", three, 0x20000 - 512, 1024, 1536, true},
        {"a sector on a boundary of the card", three, 0x20000 - 100, 100, 1536, true},
        {"bytes off a sector boundary", three, 0x20000 - 100, 99, 1536, false},
        {"before the logging data", three, 0x20000 - 1024, 0, 1536, false},
        {"cut short by the buffer's end", three, 0x20000, 0, 511, false},
        {"two records only", two, 0x20000, 0, 1536, false},
    };
    for (const auto& c : cases) EXPECT_EQ(among(c.sector, c.pos, c.at, c.size), c.found) << c.what;
}

TEST(CardKindHint, SaysAfterTheScanWhatTheCardShowed)
{
    // These are the exact texts after_scan_lines must return, with a trailing newline on each
    // line.
    const std::string binary_dates = "None of the card's QelD records lies in the range;\n"
                                     "they are dated from 20240105 to 20240131.\n";
    const std::string text_dates = "None of the card's record lines lies in the range;\n"
                                   "they are dated from 20240302 to 20241101.\n";
    const std::string text_card = "The card holds record lines of a text-log card, not QelD records:\n"
                                  "leave out the identifier 'AB12' to read them.\n";
    const std::string binary_card = "The card holds QelD records from byte 0x20000 on, not record lines:\n"
                                    "give the logger's four-character identifier after the dates to read them.\n";
    // Signs: records, in range, first day, last day, the other kind met, read whole.
    const struct {
        const char* what;
        bool binary;
        // The six fields, in order, are the ones named in the comment above the struct.
        CardSigns signs;
        bool told_before;
        std::string lines;
    } cases[] = {
        {"binary: none in range", true, {1000, 0, 20240105, 20240131, false, true}, false, binary_dates},
        {"binary: one in range", true, {1000, 1, 20240105, 20240131, false, true}, false, ""},
        {"binary: stopped before the end", true, {1000, 0, 20240105, 20240131, false, false}, false, ""},
        {"binary: no records at all", true, {0, 0, 0, 0, false, true}, false, ""},
        {"binary: lines met, records by chance", true, {3, 0, 19970101, 19990101, true, true}, false, text_card},
        {"binary: lines met, stopped", true, {0, 0, 0, 0, true, false}, false, text_card},
        {"binary: lines named before the scan", true, {3, 0, 19970101, 19990101, true, true}, true, ""},
        {"binary: named before, no lines met", true, {3, 0, 19970101, 19990101, false, true}, true, ""},
        {"binary: lines met, records in range", true, {1000, 2, 20240105, 20240131, true, true}, false, ""},
        {"text: none in range", false, {50, 0, 20240302, 20241101, false, true}, false, text_dates},
        {"text: one in range", false, {50, 1, 20240302, 20241101, false, true}, false, ""},
        {"text: stopped before the end", false, {50, 0, 20240302, 20241101, false, false}, false, ""},
        {"text: lines and QelD records", false, {50, 0, 20240302, 20241101, true, true}, false, text_dates},
        {"text: QelD records only", false, {0, 0, 0, 0, true, true}, false, binary_card},
        {"text: QelD records only, stopped", false, {0, 0, 0, 0, true, false}, false, binary_card},
        {"text: QelD records named before the scan", false, {0, 0, 0, 0, true, true}, true, ""},
        {"text: nothing at all", false, {0, 0, 0, 0, false, true}, false, ""},
    };
    // An empty result means nothing is said. That happens when a record lies in the range, when
    // the scan stopped before the end without the other kind being met, or when told_before is
    // set. The card-kind hint wins over the date line only when the other kind was met and no
    // record is in range. For a text scan it also needs zero records: with 50 records and QelD
    // records met, the date line still comes out. The identifier passed here shows up inside the
    // text-card hint.
    for (const auto& c : cases)
        EXPECT_EQ(after_scan_lines(c.signs, c.binary, c.told_before, "AB12"), c.lines) << c.what;
}

TEST(CardKindHint, ARecordBelongsToTheDayOfItsLocalStandardTime)
{
    const std::int64_t new_year = 1704067200;  // 2024-01-01 00:00:00 UTC
    const std::int64_t july = 1719792000;      // 2024-07-01 00:00:00 UTC
    const struct {
        const char* zone;
        std::int64_t time;
        std::int32_t day;
    } cases[] = {
        {"UTC0", new_year, 20240101},
        {"UTC0", new_year - 1, 20231231},
        {"UTC0", 0, 19700101},
        {"UTC0", 0xFFFFFFFE, 21060207},
        // East of UTC: the day starts 5:45 before UTC's.
        {"XYZ-5:45", new_year - (5 * 3600 + 45 * 60), 20240101},
        {"XYZ-5:45", new_year - (5 * 3600 + 45 * 60) - 1, 20231231},
        // West, with daylight saving in summer, which the days do not follow: 00:30 PDT is 23:30 PST.
        {"PST8PDT", july + 7 * 3600 + 1800, 20240630},
        {"PST8PDT", july + 8 * 3600, 20240701},
        {"PST8PDT", new_year + 8 * 3600 - 1, 20231231},
    };
    for (const auto& c : cases) {
        const TimeZone zone(c.zone);
        // standard_day_at takes no zone, so each case relies on the TimeZone object living around
        // the call. For PST8PDT, july + 7.5 hours is 07:30 UTC, and UTC-8 gives 23:30 on June 30.
        // In XYZ-5:45, the minus sign puts the zone 5:45 east of UTC.
        EXPECT_EQ(standard_day_at(c.time), c.day) << c.zone << " " << c.time;
    }
}

}  // namespace
