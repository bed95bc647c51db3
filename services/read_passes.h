// The passes that read a card with failing areas: the first pass reads the whole
// range in blocks and steps over what fails, so that every readable area is read
// first; the later passes come back to what the first one left.
//
//   1. Copy: blocks front to back. A block that fails is not split: the part of it
//      that failed is noted, and the next read starts a skip past its end. The skip
//      starts at 64 KiB and doubles with each failed read in a row, up to a
//      hundredth of the card (at least 64 KiB, at most 1 GiB); a read that succeeds
//      resets it. A long failing stretch so costs a few failed reads.
//   2. Skipped areas: what the skips stepped over, in blocks front to back, without
//      skipping.
//   3. Trim: each area that failed in a block, sector by sector from its first sector
//      forward until one fails, then from its last sector backward until one fails.
//   4. Scrape: every sector the trims left between those two, once, front to back.
//
// A sector read successfully is never read again; a sector that fails is tried at
// most once in each pass. When the device says it is gone, or reads keep failing,
// and a sector read before fails too, reading stops.
#pragma once

#include <cstddef>
#include <cstdint>

struct CardReader;

// What one read of a later pass gave.
struct LaterPiece {
    std::uint64_t pos = 0;  // volume offset of the first byte given
    std::size_t bytes = 0;  // bytes read into the buffer
    bool done = false;      // nothing is left to read (or the card is gone): no bytes were read
};

// Makes the next read of the later passes into `buffer` (at least one sector of `size` bytes);
// a read that fails gives no bytes and is noted, and the caller asks again (after looking
// whether it is to stop: each call makes one read at most, so a stop is seen between reads).
LaterPiece read_later(CardReader& reader, void* buffer, std::size_t size);
