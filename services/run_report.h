// The account of one run for the --report file: what the card gave and what was
// written. The scans fill it through a pointer that is null when no report is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/card_reader.h"
#include "services/dates.h"
#include "services/local_time.h"
#include "services/map_totals.h"

// One file this run wrote to.
struct ReportFile {
    std::string name;
    std::int64_t records = 0;           // record lines this run wrote to it that are in it whole
    bool day_file = false;              // a day file, which is sorted afterwards
    std::optional<std::int64_t> lines_after_sort = std::nullopt;  // day files: its lines once sorted; none while it is not
    bool sort_failed = false;           // day files: the sort stopped at it, and it kept its old content
    bool write_failed = false;          // a write to it failed, which ended the run
    std::string first_record = {};      // the earliest stamp this run wrote to it, "20YYMMDDhhmmss"; empty when none
    std::string last_record = {};       // the latest one
};

// One day of the range and the records stored for it.
struct ReportDay {
    std::int32_t day = 0;                          // YYYYMMDD
    std::optional<std::int64_t> records = std::nullopt;  // none when not known: a day file the run left unsorted
};

// One option given on the command line, as the report names it.
struct ReportOption {
    std::string name;    // its long name, '_' for '-': "output_dir"
    bool flag = false;   // an option that takes no value: it reads true
    std::string value;   // ...else its value as given
};

// Everything a report tells; a run fills what applies to it.
struct RunReport {
    std::string card_kind;    // "text" or "binary"
    std::string start_date;   // "YYYY-MM-DD"
    std::string end_date;
    std::string card_given;   // the card as named on the command line
    std::string card_opened;  // the path the tool opened
    bool bytes_total_known = false;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_scanned = 0;  // volume offset up to which the scan got, unreadable sectors included
    std::vector<SectorRun> unreadable_sectors;
    std::vector<SectorRun> untried_sectors;  // sectors the run ended before trying alone: failed in a block, or not reached
    std::int64_t records_found = 0;
    std::int64_t records_in_range = 0;
    std::int64_t records_written = 0;
    std::int64_t duplicates_dropped = 0;
    std::int64_t crc_mismatches = 0;
    std::vector<ReportFile> files;
    std::unordered_map<std::string, std::size_t> file_index;  // the entry of each name in `files`
    std::string first_record;  // earliest stamp written, "20YYMMDDhhmmss"; empty when none
    std::string last_record;   // latest stamp written; empty when none
    bool interrupted = false;
    bool card_lost = false;             // the card stopped answering, which ended the reading
    std::uint64_t card_lost_at = 0;     // ...from this byte on
    // --continue: what the image's mapfile said before this run (the earlier runs) and after it (all runs).
    bool continued = false;
    MapTotals earlier_runs;
    MapTotals all_runs;
    // --image: the image file was made or gone on with, and the SHA-256 of the finished file (64 lowercase
    // hexadecimal digits); empty when it has none, as an image not written whole.
    bool image_made = false;
    std::string image_sha256;
    int exit_code = 0;
    // When and how the run was made.
    LocalTime started;
    LocalTime finished;
    double seconds = 0;                   // the run's duration by a steady clock
    std::vector<std::string> arguments;   // the command line as given, without the program name
    bool identifier_given = false;        // binary cards: the logger identifier...
    std::string identifier;               // ...as given
    std::vector<ReportOption> options;    // the options given, in the order of the help
    // The days of the range with their records, filled by note_range_days() once the run is over.
    std::vector<ReportDay> days;
    std::vector<std::int64_t> day_starts;      // binary cards: the first second of each day of the range, and of the day after
    std::vector<std::int64_t> stored_per_day;  // binary cards: the records stored of each day, as they reach their file
    // Where on the card the records of the range were found: counts per 2^place_shift bytes from byte 0.
    int place_shift = 20;
    std::vector<std::int64_t> record_places;
    // Where the day or upload files were written: absolute where the system tells, else as given ("." for none).
    std::string output_directory;
    // Binary cards: the first and last record time the range admits, in seconds since the epoch, as the scan
    // compares them; none for a text card, or when the range admits no record time.
    std::optional<std::int64_t> first_admitted = std::nullopt;
    std::optional<std::int64_t> last_admitted = std::nullopt;
    // What the system tells of the card: its length in bytes, and the drive listing's model and label
    // (empty when it tells none, or for an image file).
    std::optional<std::uint64_t> card_size = std::nullopt;
    std::string card_model;
    std::string card_label;
    // Reading the range first: the card was sampled for the records of the range, which were found in these
    // stretches, read before the rest; the times are milliseconds of the steady clock, the second -1 while the
    // stretches were not all read. `started_steady` is the run's start by that clock.
    bool range_sampled = false;
    bool range_read_first = false;  // ...the stretches left some of the card out, and were read before it
    std::vector<RangeStretch> range_stretches;
    std::int64_t range_sampled_at = 0;
    std::int64_t range_done_at = -1;
    std::int64_t started_steady = 0;
    std::uint64_t scan_start = 0;  // the first byte the scan reads: the logging data of a binary card, 0 of a text card
    std::optional<std::uint64_t> scan_end = std::nullopt;  // the byte the scan stops before, where not the card's end
};

// Makes ready the per-day counts of a binary run over the days of `range`.
void start_day_counts(RunReport& report, const DayRange& range);

// Counts the stored record of the UTC stamp "20YYMMDDhhmmss" at `stamp` to its day of the range, if any.
void note_stored_day(RunReport& report, const char* stamp);

// Chooses the granularity of the record places for a card of `length` bytes (when `length_known`), so
// that a card of any size has a few thousand counts at most.
void start_record_places(RunReport& report, bool length_known, std::uint64_t length);

// Counts a record of the range found at volume offset `offset`.
void note_record_place(RunReport& report, std::uint64_t offset);

// Fills `report.days` with every day of `range` and its records: for a text card (`binary` false) the
// lines of its day file after the sort, none when it was not sorted; for a binary card the records stored.
void note_range_days(RunReport& report, const DayRange& range, bool binary);

// Returns the index in `report.files` of the entry for `name`, adding an empty one when there is none.
std::size_t report_file_index(RunReport& report, const std::string& name);

// Takes the 14-character stamp at `stamp` into the earliest and latest stamps written.
void note_written_stamp(RunReport& report, const char* stamp);

// Takes the 14-character stamp at `stamp` into the earliest and latest stamps written to `file`.
void note_file_stamp(ReportFile& file, const char* stamp);

// Takes the volume's length, how far `reader` got and the sectors it could not read into `report`.
void note_card_reading(RunReport& report, const CardReader& reader);
