// What --image and --mapfile add to a run: an image of the card with its mapfile,
// and the areas of an image that its rescue mapfile marks as read.
#pragma once

#include <memory>
#include <string>

#include "app/options.h"
#include "platform/platform.h"
#include "services/card_image.h"
#include "services/card_reader.h"
#include "services/rescue_map.h"
#include "services/run_report.h"

// The image and the readable areas of one run, each only when an option asks for it.
struct ReadingAids {
    StatusMap readable;
    bool filtered = false;  // --mapfile: only `readable` is read
    CardImage image;
    bool imaging = false;   // --image: `image` is being made
    std::unique_ptr<CardVolume> earlier_image;  // --continue: the image read as a volume, for bytes of sectors the earlier run finished in part
    bool range_first = false;  // --range-first: the card is sampled for the range before it is read
};

// Returns the comment lines that head the mapfiles of this run: the program and its command line.
std::string mapfile_heading(int argc, const char* const* argv);

// Reads the mapfile and creates the image that `options` ask for, for the opened `volume`;
// false after printing why not, before anything of the card is read.
bool start_reading_aids(const RunOptions& options, const std::string& heading, CardVolume& volume, ReadingAids& aids);

// Returns the card reader's hooks into `aids`.
ReaderHooks reader_hooks(ReadingAids& aids);

// Prints on a terminal what the image of `aids` holds and `continue_command`, the command that goes on from it,
// when its last mapfile leaves something to try (a stop, a card gone): nothing when no image was made.
void tell_what_is_left(const ReadingAids& aids, const std::string& continue_command);

// Takes into `report` (when one is kept) what the mapfile of a continued image said before this run and says
// after it; nothing when the run did not continue an image.
void note_image_totals(const ReadingAids& aids, RunReport* report);

// Takes into `report` (when one is kept) the SHA-256 of the finished image, or that it has none (an image
// not written whole); nothing when no image was made.
void note_image_digest(const ReadingAids& aids, RunReport* report);

// Completes the image and writes its last mapfile; false when the image or a mapfile could not be written (reported).
bool finish_reading_aids(ReadingAids& aids);
