/*
 * Fills a RunReport piece by piece as a run proceeds: files indexed by name, the earliest and
 * latest record stamps for the run and for each file, per-day counts of stored records, a
 * histogram of where records lie on the card, and a copy of the card reader's final state.
 * start_day_counts must come before note_stored_day, and start_record_places before
 * note_record_place, because each start call sets up the table the other indexes. note_range_days
 * then builds the report's days, taking counts from stored_per_day for binary cards and from
 * sorted day files otherwise.
 */
#include "services/run_report.h"

#include <algorithm>
#include <cstring>

#include "services/range_days.h"

namespace {

constexpr std::size_t stamp_size = 14;

}  // namespace

std::size_t report_file_index(RunReport& report, const std::string& name)
{
    // Looked up at every change of date, so by name rather than along the list.
    const auto [entry, added] = report.file_index.try_emplace(name, report.files.size());
    if (added) report.files.push_back(ReportFile{name});
    return entry->second;
}

// Each stamp must hold at least 14 characters. An empty first_record or last_record means nothing
// has been noted yet.
void note_written_stamp(RunReport& report, const char* stamp)
{
    // Stamps of equal width order as their texts do.
    if (report.first_record.empty() || std::memcmp(stamp, report.first_record.data(), stamp_size) < 0)
        report.first_record.assign(stamp, stamp_size);
    if (report.last_record.empty() || std::memcmp(stamp, report.last_record.data(), stamp_size) > 0)
        report.last_record.assign(stamp, stamp_size);
}

void note_file_stamp(ReportFile& file, const char* stamp)
{
    if (file.first_record.empty() || std::memcmp(stamp, file.first_record.data(), stamp_size) < 0)
        file.first_record.assign(stamp, stamp_size);
    if (file.last_record.empty() || std::memcmp(stamp, file.last_record.data(), stamp_size) > 0)
        file.last_record.assign(stamp, stamp_size);
}

void note_card_reading(RunReport& report, const CardReader& reader)
{
    // The range fields are copied only when the reader sampled the range; otherwise the report
    // keeps its earlier values.
    report.bytes_total_known = reader.length_known;
    report.bytes_total = reader.length;
    report.bytes_scanned = reader.position;
    report.unreadable_sectors = reader.unreadable_runs;
    report.untried_sectors = reader.untried_runs;
    report.card_lost = reader.gone;
    report.card_lost_at = reader.gone_at;
    if (reader.range_sampled) {
        report.range_sampled = true;
        report.range_read_first = reader.range_leaves_gaps;
        report.range_stretches = reader.range_stretches;
        report.range_sampled_at = reader.range_sampled_at;
        report.range_done_at = reader.range_done_at;
    }
}

void start_day_counts(RunReport& report, const DayRange& range)
{
    report.day_starts = day_starts(range);
    // day_starts holds one more boundary than there are days, so its size minus one counts are
    // kept, or none when there are no boundaries.
    report.stored_per_day.assign(report.day_starts.empty() ? 0 : report.day_starts.size() - 1, 0);
}

void note_stored_day(RunReport& report, const char* stamp)
{
    // A negative index marks a stamp outside the range, and it is not counted.
    const int index = day_index_at(report.day_starts, stamp_seconds(stamp));
    if (index >= 0) ++report.stored_per_day[static_cast<std::size_t>(index)];
}

void start_record_places(RunReport& report, bool length_known, std::uint64_t length)
{
    // At most 4096 counts for a card of known length: a sector each on a small card, more on a large one.
    constexpr std::uint64_t most_counts = 4096;
    // Places start at 512 bytes (shift 9) and widen until the card has fewer than 4096 of them.
    // With an unknown length, each place is 1 MiB, and note_record_place grows the table as
    // offsets arrive.
    report.place_shift = 9;
    if (!length_known) report.place_shift = 20;
    while (length_known && (length >> report.place_shift) >= most_counts) ++report.place_shift;
    report.record_places.clear();
}

void note_record_place(RunReport& report, std::uint64_t offset)
{
    const std::uint64_t index = offset >> report.place_shift;
    if (index >= report.record_places.size()) report.record_places.resize(index + 1, 0);
    ++report.record_places[index];
}

void note_range_days(RunReport& report, const DayRange& range, bool binary)
{
    const std::vector<std::int32_t> days = days_of_range(range);
    report.days.clear();
    for (std::size_t i = 0; i < days.size(); ++i) {
        // Every day starts with a known count of zero. Binary cards take their counts from
        // stored_per_day. Text cards take theirs from the day files below, so a day with a day
        // file that has no sorted line count ends up unknown, and a day without a day file stays
        // at zero.
        ReportDay entry{days[i], std::int64_t{0}};
        if (binary && i < report.stored_per_day.size()) entry.records = report.stored_per_day[i];
        report.days.push_back(entry);
    }
    if (binary) return;
    // A day's records are its day file's lines once sorted, whatever run put them there.
    for (const ReportFile& file : report.files) {
        // The day is read from the first eight characters of the name. days_of_range is sorted, so
        // lower_bound finds the day or shows it lies outside the range.
        if (!file.day_file || file.name.size() < 8) continue;
        const std::int32_t day = day_number(file.name.c_str());
        const auto at = std::lower_bound(days.begin(), days.end(), day);
        if (at == days.end() || *at != day) continue;
        report.days[static_cast<std::size_t>(at - days.begin())].records = file.lines_after_sort;
    }
}
