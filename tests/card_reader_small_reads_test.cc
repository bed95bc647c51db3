// A card reader asked for fewer bytes than a sector at a time must still count each
// unreadable sector once, and give every other byte once, as it does for reads of whole blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/card_reader.h"
#include "tests/test_support.h"

namespace {

TEST(CardReader, CountsAnUnreadableSectorOnceWhateverTheReadSize)
{
    // 3 whole sectors and a partial one; sectors 0 and 2 cannot be read.
    const Bytes bytes(3 * 512 + 100, 'a');
    for (const std::size_t read_size : {std::size_t{1}, std::size_t{38}, std::size_t{100}, std::size_t{511}}) {
        MemoryVolume volume(bytes);
        volume.bad_sectors = {0, 2};
        CardReader reader;
        const ReadOutcome outcome = read_every_pass(volume, reader, read_size);
        std::string expected(bytes.begin(), bytes.end());
        expected.replace(0, 512, 512, '?');
        expected.replace(1024, 512, 512, '?');
        EXPECT_TRUE(outcome.bytes == expected) << read_size;
        EXPECT_EQ(outcome.given_twice, 0) << read_size;
        EXPECT_EQ(reader.skipped_sectors, 2) << read_size;
        EXPECT_EQ(reader.first_skipped, 0u) << read_size;
    }
}

}  // namespace
