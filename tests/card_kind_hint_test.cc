// What the first bytes of a card say of its kind: record lines of a text-log card, or records of a binary card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/card_kind_hint.h"
#include "tests/test_support.h"

namespace {

bool text_holds_line(const std::string& text)
{
    return holds_record_line(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

TEST(CardKindHint, FindsARecordLine)
{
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
    for (const auto& c : cases) EXPECT_EQ(text_holds_line(c.bytes), c.found) << c.what;
}

TEST(CardKindHint, FindsBinaryRecords)
{
    const std::int64_t time = 1704067200;
    const Bytes two = sector_with({record(time, 2), record(time + 60, 2)});
    EXPECT_TRUE(holds_binary_records(two.data()));
    const Bytes one = sector_with({record(time, 2)});
    EXPECT_FALSE(holds_binary_records(one.data()));
    EXPECT_FALSE(holds_binary_records(Bytes(512, 0).data()));
    std::string text;
    while (text.size() < 512) text += "202403151200000A0102030405060708090A\r\n";
    EXPECT_FALSE(holds_binary_records(reinterpret_cast<const std::uint8_t*>(text.data())));
}

}  // namespace
