// How the card answers while it is read: failed reads in a row, the skip after a failed block,
// and whether the card is gone (a sector read before that can no longer be read).
#pragma once

#include <cstdint>

struct CardReader;

// Notes a failed read at `pos` in a pass and checks whether the card is gone: when the device
// said so, or when this failure is one of a long row, and a sector read before cannot be read
// again either (with no such sector, after a row of 8 failures the device said so of).
void note_failed_read(CardReader& reader, std::uint64_t pos);

// Notes a read that succeeded, whose last whole sector starts at `last_sector`.
void note_good_read(CardReader& reader, std::uint64_t last_sector);

// The next skip after a failed block read of pass 1, growing the skip for the one after.
std::uint64_t next_skip(CardReader& reader);
