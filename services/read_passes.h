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
#include <functional>

#include "services/area_state.h"
#include "services/rescue_map.h"

struct CardReader;

// Returns the map of what the run made of the card that `reader` keeps up to date: the image's, shared by
// every reader of the card, when the card is imaged; the reader's own otherwise.
StatusMap& reading_map(CardReader& reader);
const StatusMap& reading_map(const CardReader& reader);

// Calls `visit` with the place, size and state of each area of the reader's range that was not read, in
// ascending order; an area that reaches out of the range is cut to it.
void visit_unread_areas(const CardReader& reader,
                        const std::function<void(std::uint64_t, std::uint64_t, AreaState)>& visit);

// True when the reader's map holds areas that a later pass tries again.
bool later_passes_due(const CardReader& reader);

// Marks the bytes [pos, pos + size) of the reader's range `state` in its map, and lets the image know.
void mark_area(CardReader& reader, std::uint64_t pos, std::uint64_t size, AreaState state);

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

// Notes a failed read at `pos` in a pass and checks whether the card is gone: when the device
// said so, or when this failure is one of a long row, and a sector read before cannot be read
// again either (with no such sector, after a row of 8 failures the device said so of).
void note_failed_read(CardReader& reader, std::uint64_t pos);

// Notes a read that succeeded, whose last whole sector starts at `last_sector`.
void note_good_read(CardReader& reader, std::uint64_t last_sector);

// The next skip after a failed block read of pass 1, growing the skip for the one after.
std::uint64_t next_skip(CardReader& reader);
