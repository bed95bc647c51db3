// The binary-card path: walk every sector of a QelD card and store the
// records of the date range as record lines in upload files.
#pragma once

#include <cstdint>

#include "binarycard/card_record.h"
#include "binarycard/upload_writer.h"
#include "platform/platform.h"
#include "services/card_kinds.h"
#include "services/card_reader.h"
#include "services/partition_table.h"
#include "services/progress_line.h"
#include "services/run_report.h"

// Counts of one scan: every valid record is found; those in range are stored.
struct BinaryScanCounts {
    std::int64_t found = 0;
    std::int64_t in_range = 0;
    std::int64_t stored = 0;
    // The earliest and latest times of the records found, of those taken one by one and of those taken
    // four at a time: kept apart while the scan runs, so that no sector pays for joining them.
    std::uint32_t earliest = 0xFFFFFFFFu;  // 0xFFFFFFFF, no valid record's, while none is taken
    std::uint32_t latest = 0;
    TimeSpanLanes span;
};

// The earliest time of the records `counts` found; 0xFFFFFFFF when it found none.
std::uint32_t earliest_found(const BinaryScanCounts& counts);

// The latest time of the records `counts` found; 0 when it found none.
std::uint32_t latest_found(const BinaryScanCounts& counts);

// Scans `volume` from the start of logging data to its end (or until Escape
// is read from `keys`, or `keys` reports an interrupt), storing records timed
// from `start_bound` to `end_bound` inclusive through `writer`; prints its
// messages and returns the exit code: 1 after an interrupt, a failure or unreadable sectors.
// With an image in `hooks`, the bytes before the logging data are read for the image first;
// fills `report` with its counts when it is not nullptr. When `partition` was found, the logger's
// volume is that partition of the card: the logging data start and end within it, and an image
// gets the bytes after it too, so that it holds the whole card. Shows its progress on `progress`,
// the plain mebibyte figures when it is nullptr. Fills `signs`, when it is not nullptr, with what it saw
// of the card: its records' count and days, and whether a sector without records held a record line.
int scan_binary_card(CardVolume& volume, std::int64_t start_bound, std::int64_t end_bound, KeySource& keys,
                     UploadWriter& writer, const ReaderHooks& hooks = {}, RunReport* report = nullptr,
                     const CardPartition& partition = {}, ProgressLine* progress = nullptr,
                     CardSigns* signs = nullptr);

// True when one of the `size` / 512 sectors at `sectors` holds, among its valid records from offset 0 up to the
// first invalid one, a record timed from `start_bound` to `end_bound` inclusive.
bool sector_holds_range(const std::uint8_t* sectors, std::size_t size, std::int64_t start_bound, std::int64_t end_bound);

// Walks the records of one sector from offset 0 up to the first invalid one, storing
// those in range and taking every one's time into the earliest and latest of `counts`;
// false when the writer failed (it has printed why).
bool walk_sector(const std::uint8_t* sector, std::int64_t start_bound, std::int64_t end_bound, UploadWriter& writer,
                 BinaryScanCounts& counts);
