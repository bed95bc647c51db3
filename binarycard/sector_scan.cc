#include "binarycard/sector_scan.h"

#include <cinttypes>
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "services/card_image.h"
#include "services/card_reader.h"
#include "services/console.h"
#include "services/card_watch.h"
#include "services/io_buffer.h"
#include "services/range_days.h"
#include "services/read_ahead.h"
#include "services/read_passes.h"
#include "services/reading_map.h"

namespace {

constexpr int escape_key = 27;

// True when the operator asks for a stop: Ctrl-C, or Escape as the next key typed.
bool stop_key(KeySource& keys) { return keys.interrupted() || keys.next_key() == escape_key; }

// Sectors are read 2048 at a time (1 MiB), but handled one by one.
constexpr std::size_t sectors_per_read = 2048;

// The whole mebibytes in `bytes`, as the progress line shows them.
int mebibytes(std::uint64_t bytes) { return static_cast<int>(static_cast<std::uint32_t>(bytes >> 20)); }

// Closes the upload file; false after the failure messages.
bool finish_upload(UploadWriter& writer)
{
    if (close_upload_file(writer)) return true;
    say("Cannot store FTP record\n");
    return false;
}

// True when every record of the `groups` groups of common length from `offset` is valid and
// outside `window`; their times are then taken into `span`. The groups are all checked before the
// one test, as most runs fill their sector.
bool quiet_common_groups(const std::uint8_t* sector, int offset, int groups, const WindowLanes& window,
                         TimeSpanLanes& span)
{
    CommonGroupCheck check = check_common_group(sector, offset, window);
    RecordLanes quiet = check.valid & check.outside;
    // Loggers write their records in time order, so each lane's times mostly rise from group to group:
    // then the first group holds the earliest times and the last the latest, and checking that order
    // costs less than taking every time.
    const RecordLanes first = flipped_times(check.time);
    RecordLanes previous = first;
    RecordLanes out_of_order{};
    for (int g = 1; g < groups; ++g) {
        check = check_common_group(sector, offset + g * common_group_bytes, window);
        quiet &= check.valid & check.outside;
        const RecordLanes flipped = flipped_times(check.time);
        out_of_order |= previous > flipped;
        previous = flipped;
    }
    if (!all_lanes(quiet)) return false;
    if (lane_bits(out_of_order) == 0) {
        take_flipped_times(span, first);
        take_flipped_times(span, previous);
        return true;
    }
    for (int g = 0; g < groups; ++g) take_times(span, check_common_group(sector, offset + g * common_group_bytes, window).time);
    return true;
}

}  // namespace

bool sector_holds_range(const std::uint8_t* sectors, std::size_t size, std::int64_t start_bound, std::int64_t end_bound)
{
    for (std::size_t at = 0; at + sector_size <= size; at += sector_size) {
        const std::uint8_t* sector = sectors + at;
        std::uint32_t time = 0;
        for (int offset = 0, length = 0; (length = valid_record_length(sector, offset, time)) != 0; offset += length)
            if (time >= start_bound && time <= end_bound) return true;
    }
    return false;
}

bool walk_sector(const std::uint8_t* sector, std::int64_t start_bound, std::int64_t end_bound, UploadWriter& writer,
                 BinaryScanCounts& counts)
{
    // Counted in locals, so that the loop keeps them in registers.
    std::int64_t found = 0;
    std::int64_t in_range = 0;
    std::int64_t stored = 0;
    bool written = true;
    std::uint32_t time = 0;
    int offset = 0;
    // The earliest and latest times, of the records taken one by one and of the groups checked at once.
    std::uint32_t earliest = counts.earliest;
    std::uint32_t latest = counts.latest;
    TimeSpanLanes span = counts.span;
    const auto note_time = [&] {
        earliest = std::min(earliest, time);
        latest = std::max(latest, time);
    };
    // Counts the valid record of `total` bytes at `offset` and stores it when in range; false when the writer failed.
    const auto take = [&](int total) {
        ++found;
        note_time();
        if (time < start_bound || time > end_bound) return true;
        ++in_range;
        written = write_record_line(writer, sector, CardRecord{offset, time, static_cast<std::uint8_t>(total)});
        stored += written ? 1 : 0;
        return written;
    };
    // Takes the records of common length from `offset` a group at a time, up to the first that is invalid or
    // that the group check cannot read; false when the writer failed.
    const auto take_common_groups = [&] {
        // Made here rather than for every sector, as sectors without such records have no use for it.
        const WindowLanes window = window_lanes(time_window(start_bound, end_bound));
        const int groups = (last_common_group_offset - offset) / common_group_bytes + 1;
        if (quiet_common_groups(sector, offset, groups, window, span)) {
            found += groups * common_group_records;
            offset += groups * common_group_bytes;
            return true;
        }
        while (offset <= last_common_group_offset) {
            const CommonGroupCheck check = check_common_group(sector, offset, window);
            if (all_lanes(check.valid & check.outside)) {
                take_times(span, check.time);
                found += common_group_records;
                offset += common_group_bytes;
                continue;
            }
            // Record by record up to the first invalid one; those inside the window may be in range.
            const int valid = std::countr_one(lane_bits(check.valid));
            const unsigned outside = lane_bits(check.outside);
            for (int k = 0; k < valid; ++k, offset += common_record_length) {
                std::memcpy(&time, sector + offset, sizeof time);
                if ((outside >> k & 1) != 0) {
                    ++found;
                    note_time();
                    continue;
                }
                if (!take(common_record_length)) return false;
            }
            if (valid < common_group_records) return true;
        }
        return true;
    };
    // Walks from offset 0 to the first invalid record, or to the record the writer failed on.
    const auto walk = [&] {
        for (;;) {
            // Only a record of the common length starts a group check, so that other records do not pay for one;
            // the record the groups stop at is checked again below.
            if (offset <= last_common_group_offset && sector[offset + 4] == common_length_byte &&
                !take_common_groups())
                return;
            // Records of the common length go round a loop of their own, whose next offset is a constant step:
            // the check of one record need not wait for the length byte of the one before, so checks overlap.
            while (offset + common_record_length <= sector_size && sector[offset + 4] == common_length_byte) {
                if (!valid_common_record(sector, offset, time) || !take(common_record_length)) return;
                offset += common_record_length;
            }
            const int total = valid_record_length(sector, offset, time);
            if (total == 0 || !take(total)) return;
            offset += total;
        }
    };
    walk();
    counts.earliest = earliest;
    counts.latest = latest;
    counts.span = span;
    counts.found += found;
    counts.in_range += in_range;
    counts.stored += stored;
    return written;
}

std::uint32_t earliest_found(const BinaryScanCounts& counts)
{
    return std::min(counts.earliest, earliest_time(counts.span));
}

std::uint32_t latest_found(const BinaryScanCounts& counts) { return std::max(counts.latest, latest_time(counts.span)); }

namespace {

// Walks `sector` as walk_sector does; a sector without records is looked at for a record line, until
// one is seen (`lines_seen`): a text-log card read as a binary one shows in its sectors of lines. Their
// first byte turns nearly every other sector away at once. False when the writer failed.
bool walk_sector_looking(const std::uint8_t* sector, std::int64_t start_bound, std::int64_t end_bound,
                         UploadWriter& writer, BinaryScanCounts& counts, bool& lines_seen)
{
    const std::int64_t found_before = counts.found;
    if (!walk_sector(sector, start_bound, end_bound, writer, counts)) return false;
    if (!lines_seen && counts.found == found_before && may_start_text(sector[0]))
        lines_seen = holds_record_line(sector, sector_size);
    return true;
}

// The progress of one scan over the sectors of the logging data.
struct SectorProgress {
    std::uint64_t bytes = 0;  // bytes of the logging data passed, sectors that could not be read included
    int shown_figure = 0;
};

// Counts one more sector passed; shows the progress of `reader` when a mebibyte is full and
// then looks for a key. Returns true when that key is Escape.
bool pass_sector(SectorProgress& progress, ProgressLine& line, const CardReader& reader, KeySource& keys)
{
    progress.bytes += sector_size;
    const int figure = mebibytes(progress.bytes);
    if (figure <= progress.shown_figure) return false;
    progress_step(line, reader, progress.bytes, figure);
    progress.shown_figure = figure;
    return keys.next_key() == escape_key;
}

// Reads the bytes from `begin` up to `end` for the image alone: those before the logging data,
// or after the partition of the logger's volume, hold no records, and sectors that cannot be read
// there show in the image's mapfile, not in the scan's report. True when a stop ended the reading.
bool read_for_image(CardVolume& volume, const ReaderHooks& hooks, std::uint64_t begin, std::uint64_t end)
{
    bool positioned = false;
    CardReader reader = start_card_reader(volume, begin, positioned);
    reader.hooks = hooks;
    // Nothing the reader steps over reaches beyond `end`.
    end_card_reader_at(reader, end);
    const IoBuffer area = make_card_buffer(std::min<std::uint64_t>(end - begin, sectors_per_read * sector_size));
    while (!read_card(reader, area.data(), area.size).end) {
    }
    while (!read_later(reader, area.data(), area.size).done) {
    }
    return reader.stopped;
}

// How the later passes over the areas the first pass could not read ended.
enum class LaterEnd { done, stopped, failed };

// Walks the whole sectors that the later passes read, as they come; stops on Escape or an interrupt.
LaterEnd walk_later_passes(CardReader& reader, std::uint8_t* block, std::size_t block_size, std::int64_t start_bound,
                           std::int64_t end_bound, KeySource& keys, UploadWriter& writer, BinaryScanCounts& counts,
                           ProgressLine& line, bool& lines_seen)
{
    // A card read whole in the first pass leaves nothing, and no reason to look at the keyboard.
    if (!later_passes_due(reader) && reader.assumed_end == 0) return LaterEnd::done;
    for (;;) {
        if (stop_key(keys)) return LaterEnd::stopped;
        progress_later(line, reader);
        const LaterPiece piece = read_later(reader, block, block_size);
        if (piece.done) {
            progress_settle(line, reader, 0);
            return LaterEnd::done;
        }
        // A piece that starts inside a sector continues one whose first bytes were lost with the first pass's block.
        const std::size_t first = static_cast<std::size_t>((sector_size - piece.pos % sector_size) % sector_size);
        for (std::size_t at = first; at + sector_size <= piece.bytes; at += sector_size) {
            writer.sector_pos = piece.pos + at;
            if (!walk_sector_looking(block + at, start_bound, end_bound, writer, counts, lines_seen))
                return LaterEnd::failed;
        }
    }
}

// The card's own length, which a reader bounded by the end of a partition no longer holds.
struct CardLength {
    bool known = false;
    std::uint64_t bytes = 0;
};

// Hands the counts of the scan to `report`, when one is kept; the upload writer counts the records written.
void fill_report(RunReport* report, const BinaryScanCounts& counts, const CardReader& reader, bool interrupted,
                 const CardLength& card)
{
    if (report == nullptr) return;
    report->records_found = counts.found;
    report->records_in_range = counts.in_range;
    report->interrupted = interrupted;
    note_card_reading(*report, reader);
    report->bytes_total_known = card.known;
    report->bytes_total = card.bytes;
}

// Stops the scan on a failure to store a record: counts what could be read, and prints why.
int fail_store(RunReport* report, const BinaryScanCounts& counts, CardReader& reader, const CardLength& card)
{
    // What was stored since the image's last mapfile is not known: its final one calls nothing of this run read.
    if (CardImage* image = reader.hooks.image; image != nullptr) {
        image->store_records = nullptr;
        image->unstored = {{0, std::numeric_limits<std::uint64_t>::max()}};
    }
    finish_card_reading(reader);
    fill_report(report, counts, reader, false, card);
    say("Cannot store FTP record\n");
    return 1;
}

}  // namespace

int scan_binary_card(CardVolume& volume, std::int64_t start_bound, std::int64_t end_bound, KeySource& keys,
                     UploadWriter& writer, const ReaderHooks& hooks, RunReport* report, const CardPartition& partition,
                     ProgressLine* progress_line, CardSigns* signs)
{
    say("Scanning QelD card...\n");
    // The logging data start and end within the logger's volume, which is a partition on a card read whole.
    const std::uint64_t data_start = partition.offset + logging_data_start;
    if (hooks.image != nullptr) read_for_image(volume, hooks, 0, data_start);
    bool positioned = false;
    CardReader reader = start_card_reader(volume, data_start, positioned);
    reader.hooks = hooks;
    reader.hooks.holds_range = [start_bound, end_bound](const std::uint8_t* sectors, std::size_t size) {
        return sector_holds_range(sectors, size, start_bound, end_bound);
    };
    // The samples for the range take no block, and the first pass looks for Escape only as its blocks come.
    reader.hooks.stop_asked = [&keys] { return stop_key(keys); };
    const CardLength card{reader.length_known, reader.length};
    const std::uint64_t data_end = partition.offset + partition.length;
    if (partition.found) end_card_reader_at(reader, data_end);
    if (report != nullptr) {
        start_record_places(*report, card.known, card.bytes);
        report->scan_start = data_start;
        if (partition.found) report->scan_end = data_end;
    }
    if (!positioned) {
        fill_report(report, BinaryScanCounts{}, reader, false, card);
        say("Cannot find start of logging data\n");
        return 1;
    }

    BinaryScanCounts counts;
    bool lines_seen = false;
    SectorProgress progress;
    ProgressLine plain_line;
    ProgressLine& line = progress_line != nullptr ? *progress_line : plain_line;
    // The image's mapfile calls sectors read only once their records are stored for good: those
    // the first pass walked, before `walked` (UINT64_MAX once that pass is over), and each later piece.
    CardImage* image = hooks.image;
    std::uint64_t walked = data_start;
    const std::unique_ptr<CardImage, void (*)(CardImage*)> unhook(image, [](CardImage* hooked) {
        if (hooked != nullptr) hooked->store_records = nullptr;
    });
    if (image != nullptr) {
        writer.syncing = true;
        image->store_records = [&](std::uint64_t pos, std::uint64_t size) {
            if (!store_upload_lines_for_good(writer)) return false;
            image->unstored.clear();
            if (walked != std::numeric_limits<std::uint64_t>::max())
                image->unstored.emplace_back(walked, std::numeric_limits<std::uint64_t>::max());
            if (size != 0) image->unstored.emplace_back(pos, pos + size);
            return true;
        };
    }
    // Two blocks: while the sectors of one are walked, the next block is read into the other.
    const IoBuffer buffers[2] = {make_card_buffer(sectors_per_read * sector_size),
                                 make_card_buffer(sectors_per_read * sector_size)};
    const std::size_t block_size = buffers[0].size;
    std::uint8_t* block = reinterpret_cast<std::uint8_t*>(buffers[0].data());
    std::uint8_t* other = reinterpret_cast<std::uint8_t*>(buffers[1].data());
    ReadAhead ahead(reader);
    std::size_t filled = 0;  // bytes at the front of the block that do not make a whole sector yet
    bool stopped = false;
    bool interrupted = false;
    while (!stopped) {
        // Ctrl-C stops between sectors, like Escape, so every line and file is complete.
        if (keys.interrupted()) {
            stopped = interrupted = true;
            break;
        }
        const std::uint64_t block_pos = reader.position - filled;
        const CardPiece piece = read_card_ahead(ahead, block + filled, block_size - filled);
        filled += piece.bytes;
        const std::size_t sectors = filled / sector_size;
        const std::size_t rest = filled - sectors * sector_size;
        // A block of whole sectors leaves nothing behind, so the next one can be read into the other buffer now.
        const bool reading_ahead = rest == 0 && piece.skipped == 0 && !piece.end && read_ahead(ahead, other, block_size);
        for (std::size_t i = 0; i < sectors && !stopped; ++i) {
            stopped = pass_sector(progress, line, reader, keys);
            if (stopped) break;
            writer.sector_pos = block_pos + i * sector_size;
            if (!walk_sector_looking(block + i * sector_size, start_bound, end_bound, writer, counts, lines_seen))
                return fail_store(report, counts, reader, card);
            walked = block_pos + (i + 1) * sector_size;
        }
        if (reading_ahead) {
            std::swap(block, other);
        } else {
            std::memmove(block, block + sectors * sector_size, rest);
        }
        filled = rest;
        if (piece.skipped != 0) {
            // The sector in progress is lost with the bytes that could not be read.
            for (std::size_t lost = (filled + piece.skipped) / sector_size; lost > 0 && !stopped; --lost)
                stopped = pass_sector(progress, line, reader, keys);
            filled = 0;
        }
        if (piece.end) break;
    }
    // The read-ahead is over; the areas the first pass left are read now, and their records stored after the others.
    stop_read_ahead(ahead);
    const std::uint64_t first_pass_walked = stopped ? walked : std::numeric_limits<std::uint64_t>::max();
    walked = std::numeric_limits<std::uint64_t>::max();
    // A read given up on at a stop, or a stop while the card was sampled, ended the first pass as Escape does.
    if (!stopped && !reader.stopped) {
        progress_settle(line, reader, progress.bytes);
        const LaterEnd later =
            walk_later_passes(reader, block, block_size, start_bound, end_bound, keys, writer, counts, line, lines_seen);
        if (later == LaterEnd::failed) return fail_store(report, counts, reader, card);
        stopped = interrupted = later == LaterEnd::stopped;
    }
    // The image holds the whole card: the bytes behind the logger's partition are read for it too.
    if (partition.found && image != nullptr && !stopped && !reader.stopped && !reader.gone && card.known &&
        data_end < card.bytes)
        reader.stopped = read_for_image(volume, hooks, data_end, card.bytes);
    // A read given up on when a stop was asked for ends the scan as that stop does: Ctrl-C or Escape.
    if (reader.stopped) {
        stopped = true;
        interrupted = interrupted || keys.interrupted();
    }
    finish_card_reading(reader);
    if (image != nullptr) {
        // A run that goes on from the image reads again what was read and not walked.
        image->unstored.clear();
        if (first_pass_walked != std::numeric_limits<std::uint64_t>::max())
            image->unstored.emplace_back(first_pass_walked, std::numeric_limits<std::uint64_t>::max());
    }
    // A card that no longer answers ends the run as an interrupt does.
    if (stopped || reader.gone) say_terminated();

    fill_report(report, counts, reader, stopped, card);
    if (!finish_upload(writer)) {
        if (image != nullptr) image->unstored = {{0, std::numeric_limits<std::uint64_t>::max()}};
        return 1;
    }
    // The last mapfile calls read only what the records of are on the storage device.
    if (image != nullptr && !store_upload_lines_for_good(writer)) {
        image->unstored = {{0, std::numeric_limits<std::uint64_t>::max()}};
        say("Cannot write Qel file\n");
        say("Cannot store FTP record\n");
        return 1;
    }
    if (signs != nullptr) {
        signs->records = counts.found;
        signs->in_range = counts.in_range;
        if (counts.found != 0) {
            signs->first_day = standard_day_at(earliest_found(counts));
            signs->last_day = standard_day_at(latest_found(counts));
        }
        signs->other_kind = lines_seen;
        signs->whole = !stopped && !reader.gone;
    }
    report_unreadable_sectors(reader);
    say("\n%" PRId64 " records found, %" PRId64 " stored\n", counts.found, counts.stored);
    say("Finished.      \n");
    // An interrupted or damaged scan is incomplete, which a script must be able to see.
    return reader.skipped_sectors == 0 && !interrupted && !reader.gone ? 0 : 1;
}
