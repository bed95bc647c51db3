// Reading a card volume front to back in large blocks, stepping over areas that
// cannot be read, and coming back to them in later passes (read_passes.h): a damaged
// card gives its readable areas first, is never retried without end, and every sector
// it could not give is counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/platform.h"
#include "services/io_buffer.h"
#include "services/plain_read.h"
#include "services/rescue_map.h"

constexpr std::size_t card_sector_size = 512;

struct CardImage;

// What a reader does besides reading: both are optional.
struct ReaderHooks {
    CardImage* image = nullptr;                // receives every byte read, and every sector stepped over
    // A mapfile of the image read: only whole sectors of its areas marked '+' are read; others are unreadable.
    const StatusMap* readable = nullptr;
    // The mapfile of an earlier run: it read the areas marked '+' and stored their records, so they are stepped
    // over as no gap, and the bytes of a sector they hold in part are taken from `earlier_image`, that run's image.
    const StatusMap* done = nullptr;
    CardVolume* earlier_image = nullptr;
    // Tells whether a sector of `size` bytes holds records of the run's range. When set, the first pass samples the
    // card at its first failing read and reads first where the records of the range lie (range_first.h).
    std::function<bool(const std::uint8_t* sector, std::size_t size)> holds_range = nullptr;
    bool range_first = false;  // ...and samples before its first read, not only once the card fails
    // Asked between the samples for the range, which no block read separates: true when the operator asked for a
    // stop, which then ends the reading as a read given up on at a stop does. Unset: the samples are not stopped.
    std::function<bool()> stop_asked = nullptr;
};

// A stretch of the card whose samples held records of the range, read first.
struct RangeStretch {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

// A run of sectors in a row that could not be read.
struct SectorRun {
    std::uint64_t offset = 0;  // volume offset of the first sector of the run
    std::int64_t count = 0;    // sectors in the run
};

// What one read of the card gave.
struct CardPiece {
    std::size_t bytes = 0;    // bytes read into the buffer
    std::size_t skipped = 0;  // bytes right after them that could not be read and were stepped over
    bool skipped_for_good = false;  // ...and will not be read later in this run (not listed in the mapfile)
    bool end = false;         // the first pass ends after these bytes (the volume's end, or the card is gone)
};

// The reading state of one scan. Create it fresh for each scan.
struct CardReader {
    CardVolume* volume = nullptr;
    std::uint64_t start = 0;           // volume offset of the first byte of the range read
    std::uint64_t position = 0;        // the first pass: volume offset of the next byte to read
    std::uint64_t length = 0;          // the volume's length, when it is known
    bool length_known = false;
    bool bounded = false;              // `length` is an end the caller set: nothing at or past it is read
    std::uint64_t volume_length = 0;   // the volume's own length, when it is known, whatever end the caller set
    bool volume_length_known = false;
    std::int64_t unreadable_run = 0;   // sectors stepped over since the last one that could be read
    bool reposition = false;           // the volume's own position is not `position` after a failure
    bool ended = false;                // the first pass is over
    std::uint64_t assumed_end = 0;     // of a volume of unknown length: where a long row of failures ended the first pass
    std::uint64_t furthest_good = 0;   // the end of the furthest sector read
    ReaderHooks hooks;
    // What this reader made of the card, when it does not image it (reading_map): the areas read, those
    // the first pass left for the later passes, and those found bad or not listed by a mapfile.
    StatusMap map;
    std::uint64_t skip = 0;            // the skip after the next failed block read; 0 before the first
    // The least the later passes read alone: the device's logical sector (512 bytes or a multiple), so that
    // a failing one is tried once in each pass, not once for every 512 bytes of it.
    std::uint64_t device_sector = card_sector_size;
    int later_pass = 2;                // the later pass under way: 2 skipped areas, 3 trim, 4 scrape
    std::uint64_t later_cursor = 0;    // ...and where it stands: no area of its kind lies before this
    // The partly given first sector of an area that failed in a block: bytes before the second are not given again.
    std::map<std::uint64_t, std::uint64_t> given_until;
    // The card being gone.
    int failures_in_a_row = 0;         // failed reads since the last that succeeded
    std::uint64_t first_failure = 0;   // volume offset of the first of them
    bool good_sector_known = false;    // a sector was read, and can be tried again to see whether the card still answers
    std::uint64_t good_sector = 0;     // ...the last such sector
    IoBuffer probe;                    // room for that sector when it is read again
    std::int64_t good_reads = 0;       // reads that gave sectors, in any pass
    std::int64_t failed_reads = 0;     // reads that failed, in any pass
    bool gone = false;                 // the card no longer answers: nothing more is read
    bool stopped = false;              // a read was given up on when a stop was asked for: nothing more is read
    std::uint64_t gone_at = 0;         // volume offset where it stopped answering
    // The count of what could not be read, set by finish_card_reading.
    std::int64_t skipped_sectors = 0;  // sectors that could not be read
    std::uint64_t first_skipped = 0;   // volume offset of the first of them
    std::vector<SectorRun> unreadable_runs;  // the sectors that could not be read, as runs in a row, ascending
    // What the run ended before trying alone: areas failed in a block or stepped over, and the card past where the
    // first pass stopped; set by finish_card_reading.
    std::int64_t untried_sectors = 0;
    std::vector<SectorRun> untried_runs;
    bool failures_left = false;        // ...some of which the failing reads of this run left
    // Reading the range first (range_first.h).
    bool range_sampled = false;        // the card was sampled for the records of the range
    bool range_leaves_gaps = false;    // ...whose stretches leave some of the card out: the first pass reads them alone
    std::uint64_t range_step = 0;      // ...a sample each this many bytes
    std::vector<RangeStretch> range_stretches;  // ...the stretches it marked, ascending
    std::int64_t range_sampled_at = 0; // ...when, in milliseconds of the steady clock
    std::int64_t range_done_at = -1;   // ...and when the first pass had read them all; -1 while it has not
};

// Makes a reader of `volume` from byte `offset`; `positioned` is false when the volume cannot be positioned there.
CardReader start_card_reader(CardVolume& volume, std::uint64_t offset, bool& positioned);

// Makes `reader` take the volume for ending at `end` (or at its own end, when that comes first):
// nothing at or past it is read, though the volume goes on.
void end_card_reader_at(CardReader& reader, std::uint64_t end);

// Reads up to `size` bytes from the reader's position in the first pass; fewer before an area that
// could not be read (then stepped over) or the end.
CardPiece read_card(CardReader& reader, void* buffer, std::size_t size);

// Prepares in `read` the read that read_card would make next for `size` bytes into `buffer`;
// false when that next read is not a plain one (the end, or sectors the mapfile does not list).
bool plan_plain_read(const CardReader& reader, void* buffer, std::size_t size, PlainRead& read);

// Takes a plain read made at the reader's position into its state (position, image, failures),
// exactly as read_card does after its own read, and gives the piece it read.
CardPiece take_plain_read(CardReader& reader, const PlainRead& read);

// Counts the sectors that could not be read: those that failed (in any pass that tried them), those
// the mapfile does not list, and those it lists past the end of the volume (an image cut short of its
// mapfile cannot give them); areas never tried (a stop before the later passes) are not counted.
void finish_card_reading(CardReader& reader);

// Prints "Cannot read ..." with the count and place of the sectors found bad, when there were any, the
// byte where the card stopped answering when it did, and how many sectors a failing card left untried.
void report_unreadable_sectors(const CardReader& reader);
