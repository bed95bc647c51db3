// The --html page: one self-contained HTML file that shows a run at a glance: the run, the days
// of the range with their records, a map of the card, and the files written. No script and
// nothing fetched: inline CSS and SVG only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/run_report.h"

// What the page shows beside the report: the tool's version and the output directory as given.
struct RunPageFacts {
    std::string version;     // "1.01"
    std::string output_dir;  // as given; empty for the current directory
};

// A bar of the days chart: one day, or a week or month of a long range.
struct DayBucket {
    std::int32_t first = 0;      // its first day of the range, YYYYMMDD
    std::int32_t last = 0;       // its last day of the range
    std::int64_t records = 0;    // the records of its days whose count is known
    int empty_days = 0;          // its days known to have no record
    int unknown_days = 0;        // its days whose records are not known
};

// How the days chart groups a range of `days` days: a bar a day, a week or a month.
enum class BucketSize { day, week, month };

// The grouping of a range of `days` days, so that the chart has at most a hundred or so bars.
BucketSize bucket_size_for(std::size_t days);

// The bars of `days` grouped by `size`: weeks of seven days from the range's first, or calendar months.
std::vector<DayBucket> bucket_days(const std::vector<ReportDay>& days, BucketSize size);

// The days `days` (YYYYMMDD, in calendar order) in words, month by month, as HTML text:
// "5, 6 and 17 March 2024; 2 April 2024"; runs of three days or more as "8&#8211;12".
std::string days_in_words(const std::vector<std::int32_t>& days);

// The state of a stretch of the card, from best to worst: outside the bytes scanned for records,
// read, not read as the run stopped first, unreadable.
enum class CellState { outside, read, not_read, unreadable };

// A cell of the card map: a stretch of the card, its worst sector state, and the records found in it.
struct MapCell {
    std::uint64_t begin = 0;  // volume offset of its first byte
    std::uint64_t end = 0;    // ...and of the byte after its last
    CellState state = CellState::read;
    std::int64_t records = 0;
};

// The card of `report` as at most `most_cells` cells of equal size (a whole number of the report's
// record-place steps); empty when the card's size is not known and the scan got nowhere.
std::vector<MapCell> card_map(const RunReport& report, std::size_t most_cells);

// Returns the whole page for `report`.
std::string run_page_html(const RunReport& report, const RunPageFacts& facts);
