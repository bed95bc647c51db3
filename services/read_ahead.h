// Reading a card's next block on the card's reading thread (card_watch.h) while the
// caller walks the block before it, so that the copy out of the volume overlaps the
// walk. Only the volume read itself runs there: everything the reader notes of a read
// (its position, the image, the sectors that failed) is taken on the caller's thread
// when the caller asks for that block. A block read ahead and never asked for, because
// the scan stopped, leaves no trace but the volume's own position. A volume that has no
// reading thread of its own is read on the caller's thread, block by block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "services/card_reader.h"

// The read-ahead state of one scan: create it over the scan's reader, and let it
// end (or call stop_read_ahead) before the reader or its volume goes away.
struct ReadAhead {
    explicit ReadAhead(CardReader& card_reader) : reader(&card_reader) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead();

    CardReader* reader = nullptr;
    bool in_flight = false;           // a read ahead was started and not yet taken
    PlainRead job;                    // ...that read

    // Reading ahead pays only when walking a block takes a fair part of what reading it takes;
    // where the walk is quick (an empty card), handing blocks between threads costs more than
    // it saves, so blocks are then read on the caller's thread. Both times are followed as averages.
    bool always = false;              // read ahead whatever the times say
    double read_nanoseconds = 0;      // average time to read a block
    double walk_nanoseconds = 0;      // average time the caller spends on a block
    bool handed = false;              // the caller has had a block
    std::chrono::steady_clock::time_point handed_at;  // ...and when
};

// Reads as read_card would, taking the block read ahead when it was read into this
// buffer for this size; a block read ahead for another place is dropped and read again.
CardPiece read_card_ahead(ReadAhead& ahead, void* buffer, std::size_t size);

// Starts reading, on the volume's reading thread, the block that read_card would read next for
// `size` bytes into `buffer`, when that is a plain block read and reading ahead pays; true when it
// started, and then the caller must leave those bytes alone until it asks for them with read_card_ahead.
bool read_ahead(ReadAhead& ahead, void* buffer, std::size_t size);

// Waits for a read in flight (not past a stop) and drops it.
void stop_read_ahead(ReadAhead& ahead);
