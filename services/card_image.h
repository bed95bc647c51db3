// An image of the card, written while the card is scanned: every byte read goes to
// its place in the image file, and a rescue mapfile beside it (the image's name
// with ".map") says which areas were read, which could not be, and which were never tried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "services/image_digest.h"
#include "services/rescue_map.h"

// How an image reaches its files. The defaults are the real ones; tests replace
// the image writes to make them fail as on a full disk.
struct CardImageSetup {
    // Comment lines at the head of every mapfile, each ending in a line feed.
    std::string heading;
    // Seconds between two rewrites of the mapfile while the scan goes on.
    std::int64_t map_interval = 30;
    // The clock that times those rewrites.
    Clock* clock = &platform::steady_clock();
    // Writes bytes at an offset of the image; returns how many were written, fewer only when a write failed.
    std::function<std::size_t(OutputFile*, std::uint64_t, const char*, std::size_t)> write_at = platform::write_file_at;
    // Sets the length of the image; false when it cannot.
    std::function<bool(OutputFile*, std::uint64_t)> set_size = platform::set_file_size;
    // Forces the image onto the storage device; false when it cannot.
    std::function<bool(OutputFile*)> sync = platform::sync_file;
    // Gives the finished image its SHA-256 digest (CardImage::sha256).
    bool digest = false;
};

// The state of one image while it is made. Create it with create_card_image.
struct CardImage {
    CardImageSetup setup;
    std::string path;                     // the image file
    std::string map_path;                 // the mapfile beside the image
    OutputFile* file = nullptr;           // the image, open until finish_card_image
    // What this run made of the card's bytes, in the states of area_state.h, kept by the readers that image
    // the card (read_passes.h); bytes this run did not come to are no area. The image marks the areas read
    // stored once their records are. The mapfile is a view of it, over the earlier run's mapfile when the
    // run goes on from one.
    StatusMap reading;
    StatusMap stopped_map;                // the areas as they stood when the image stopped being written
    std::uint64_t covered = 0;            // the first pass got this far: every byte before it has its status
    std::uint64_t volume_length = 0;      // the card's length, when it is known
    bool length_known = false;
    // The image and `earlier`, its mapfile, were made by an earlier run; the areas `earlier` marks '+' are
    // those that run read and stored the records of.
    bool continued = false;
    StatusMap earlier;
    bool write_failed = false;            // the image could not be written; it holds only the bytes below `covered`
    std::uint64_t furthest = 0;           // the furthest the scan got, also after a failed write
    bool map_failed = false;              // the mapfile could not be written the last time it was due
    bool map_failure_reported = false;    // ...which is said once
    std::uint64_t claimed = 0;            // the end of the last area that the mapfile on the disk calls read
    std::int64_t map_written_at = 0;      // clock time of the last mapfile
    std::uint64_t synced_until = 0;       // what lay before this was on the storage device at the last sync
    // Bytes read whose records are not stored yet, as [begin, end) ranges, set by the scan: each time the
    // records are stored, the areas read outside them are marked stored. The mapfile calls the others
    // untried, so that a run that goes on from it reads and scans them again.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unstored;
    // Set by the scan while it runs: called before a mapfile is written while `size` bytes from `pos`
    // are being stored, it stores the records scanned so far on the storage device and sets `unstored`;
    // false when they could not be stored (the mapfile is then left as it was).
    std::function<bool(std::uint64_t pos, std::uint64_t size)> store_records;
    // With setup.digest: the digest of the image's first `digested` bytes, taken as they were stored,
    // while every byte stored lay at or past `digested` (the bytes skipped are zeros in the file until
    // stored). Once a byte is stored below it (a later pass, an earlier run's image) the digest no longer
    // tells the file, which finish_card_image() then reads back.
    Sha256Digest digest;
    std::uint64_t digested = 0;
    bool digest_in_order = false;
    // The SHA-256 of the finished image, as 64 lowercase hexadecimal digits; empty when none was asked,
    // or when the image could not be written whole or read back.
    std::string sha256;
};

// Creates the new image file `path` for a card of `length` bytes (`length_known` false when
// unknown) and its first mapfile; false after printing "Cannot create image file '%s'." when it cannot.
bool create_card_image(const std::string& path, std::uint64_t length, bool length_known, CardImageSetup setup,
                       CardImage& image);

// Opens the image `path` and its mapfile `map`, made by an earlier run of the card of `length` bytes, to go
// on with them: the bytes read go into the image, and `map` is kept up to date; false after printing
// "Cannot continue image file '%s'." when the image cannot be opened.
bool continue_card_image(const std::string& path, const RescueMap& map, std::uint64_t length, bool length_known,
                         CardImageSetup setup, CardImage& image);

// Stores `size` bytes read from the card at byte `pos` in the image, before the reader marks them read. When the
// image's disk is full, the whole sectors that were written still count, and the image is stopped.
void image_store(CardImage& image, std::uint64_t pos, const void* data, std::size_t size);

// Takes note that the reader marked `size` bytes from byte `pos` in `reading` (read, or not read and why), and
// rewrites the mapfile when it is due; `stored` tells whether they were read, and their records are being stored.
void image_note_marked(CardImage& image, std::uint64_t pos, std::uint64_t size, bool stored);

// Returns the areas of the image as they stand, up to `covered`, in the states of area_state.h: this run's over
// the earlier run's.
StatusMap image_areas(const CardImage& image);

// Completes the image to the bytes handled, writes the final mapfile and closes the image, and with
// setup.digest gives it its SHA-256 (`sha256`) when it was written whole; false when the image could not
// be written whole or a mapfile could not be written (both reported).
bool finish_card_image(CardImage& image);

// Returns the mapfile of the image as it stands: what was handled, the rest of the card untried.
RescueMap image_map(const CardImage& image);
