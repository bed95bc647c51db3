#include "services/card_reader.h"

#include <algorithm>
#include <cinttypes>
#include <limits>

#include "services/card_image.h"
#include "services/console.h"
#include "services/range_first.h"
#include "services/read_health.h"
#include "services/reading_map.h"
#include "services/rescue_map.h"

namespace {

// Where the length of a volume is unknown, this many unreadable sectors in a row are
// taken for its end (32 MiB), so that a dead device cannot keep a scan going for ever.
constexpr std::int64_t max_unreadable_run = 65536;

std::uint64_t sector_down(std::uint64_t pos) { return pos - pos % card_sector_size; }
std::uint64_t sector_up(std::uint64_t pos) { return sector_down(pos + card_sector_size - 1); }

// Adds `count` sectors from `offset` to the runs of `runs`, extending the last run when they follow it.
void add_sector_run(std::vector<SectorRun>& runs, std::uint64_t offset, std::int64_t count)
{
    if (!runs.empty()) {
        SectorRun& last = runs.back();
        const std::uint64_t last_end = last.offset + static_cast<std::uint64_t>(last.count) * card_sector_size;
        // A run may start in the last sector of the one before: a sector counts once.
        if (last_end >= offset) {
            const std::uint64_t end = std::max(last_end, offset + static_cast<std::uint64_t>(count) * card_sector_size);
            last.count = static_cast<std::int64_t>((end - last.offset) / card_sector_size);
            return;
        }
    }
    runs.push_back(SectorRun{offset, count});
}

// How many bytes from the reader's position lie in whole sectors that the finished areas
// hold; 0 when the sector at the position is not one of them. The last sector of a volume
// of known length counts as whole when the areas reach the volume's end.
std::uint64_t readable_span(const CardReader& reader)
{
    std::uint64_t until = 0;
    const std::uint64_t sector_start = sector_down(reader.position);
    if (!status_run_at(*reader.hooks.readable, '+', sector_start, until)) return 0;
    if (reader.length_known && until >= reader.length) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t whole_end = sector_down(until);
    return whole_end > reader.position ? whole_end - reader.position : 0;
}

// True when the sector that starts at `start` lies whole in the finished areas; the last
// sector of a volume of known length counts as whole when the areas reach the volume's end.
bool is_listed_sector(const CardReader& reader, std::uint64_t start, std::uint64_t& until)
{
    if (!status_run_at(*reader.hooks.readable, '+', start, until)) return false;
    return until - start >= card_sector_size || (reader.length_known && until >= reader.length);
}

// Steps over the sectors from the reader's position up to the next sector that the finished
// areas hold whole, or to the end of the volume, counting them as unreadable for good.
CardPiece skip_unlisted_sectors(CardReader& reader)
{
    const std::uint64_t sector_start = sector_down(reader.position);
    std::uint64_t next = sector_start + card_sector_size;
    for (std::uint64_t until = 0; !(reader.length_known && next >= reader.length);) {
        if (is_listed_sector(reader, next, until)) break;
        if (until != std::numeric_limits<std::uint64_t>::max()) {
            // The next sector that may be whole: after the area that ends inside this one,
            // or where the next area starts.
            next = sector_up(until);
        } else if (reader.length_known) {
            next = reader.length;
        } else {
            // Of a volume of unknown length, nothing after the last finished area is read.
            reader.ended = true;
            return {0, 0, false, true};
        }
    }
    if (reader.length_known) next = std::min(next, std::max(reader.length, reader.position));
    const std::uint64_t skipped = next - reader.position;
    mark_area(reader, reader.position, skipped, AreaState::unlisted);
    reader.position = next;
    reader.reposition = true;
    return {0, static_cast<std::size_t>(skipped), true, false};
}

// The bytes from `pos` up to the start of the next area an earlier run finished (`pos` itself
// when it lies in one, UINT64_MAX when none follows); `inside` tells whether it does.
std::uint64_t next_done(const CardReader& reader, std::uint64_t pos, bool& inside)
{
    std::uint64_t until = 0;
    inside = status_run_at(*reader.hooks.done, '+', pos, until);
    return inside ? pos : until;
}

// Steps over an area an earlier run finished, or gives the bytes of a sector it finished in part
// from that run's image: what was read and scanned once is neither read nor scanned again.
CardPiece pass_done_area(CardReader& reader, void* buffer, std::size_t size)
{
    const std::uint64_t pos = reader.position;
    std::uint64_t until = 0;
    reader.reposition = true;
    if (status_run_at(*reader.hooks.done, '+', pos, until)) {
        std::uint64_t next = until;
        if (reader.length_known) next = std::min(next, std::max(reader.length, pos));
        reader.position = next;
        reader.ended = reader.length_known && next >= reader.length;
        return {0, static_cast<std::size_t>(next - pos), true, reader.ended};
    }
    // The sector holds bytes of a finished area too; the earlier run read it whole into its image.
    std::uint64_t end = std::min(sector_down(pos) + card_sector_size, until);
    if (reader.length_known) end = std::min(end, std::max(reader.length, pos));
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, size));
    bool error = false;
    const std::size_t got =
        reader.hooks.earlier_image == nullptr ? 0 : reader.hooks.earlier_image->read_alone(pos, buffer, want, error);
    reader.position = pos + want;
    reader.ended = reader.length_known && reader.position >= reader.length;
    if (got != want) {
        mark_area(reader, pos, want, AreaState::image_lost);
        return {0, want, true, reader.ended};
    }
    if (reader.hooks.image != nullptr) image_store(*reader.hooks.image, pos, buffer, got);
    mark_area(reader, pos, got, AreaState::read);
    return {got, 0, false, reader.ended};
}

// Takes a block read at the reader's position that failed after giving `got` of its `size`
// bytes: the whole sectors before the failure are given, the rest of the block is noted as
// failed, and the first pass goes on a skip past it.
CardPiece take_failed_block(CardReader& reader, const void* buffer, std::size_t size, std::size_t got)
{
    const std::uint64_t pos = reader.position;
    const std::uint64_t given = std::max(pos, sector_down(pos + got));
    const std::uint64_t failed = sector_down(given);
    // A read that started inside a sector gave that sector's first bytes before: a later pass gives only the rest.
    if (failed < given) reader.given_until[failed] = given;
    std::uint64_t block_end = sector_up(pos + size);
    if (reader.length_known) block_end = std::min(block_end, std::max(reader.length, given));
    CardPiece piece;
    piece.bytes = static_cast<std::size_t>(given - pos);
    if (reader.hooks.image != nullptr) image_store(*reader.hooks.image, pos, buffer, piece.bytes);
    mark_area(reader, pos, piece.bytes, AreaState::read);
    if (piece.bytes != 0) note_good_read(reader, sector_down(given - 1));
    mark_area(reader, failed, block_end - failed, AreaState::failed_block);
    note_failed_read(reader, given);
    reader.reposition = true;
    if (reader.gone) {
        reader.position = given;
        reader.ended = true;
        piece.end = true;
        return piece;
    }
    std::uint64_t next = block_end + next_skip(reader);
    if (reader.length_known) next = std::min(next, std::max(reader.length, block_end));
    // A skip ends where an area an earlier run finished starts.
    if (reader.hooks.done != nullptr) {
        bool inside = false;
        next = std::min(next, std::max(block_end, sector_down(next_done(reader, block_end, inside))));
    }
    // Of a volume of unknown length, the skip stops where the row of failures would be taken for its end.
    const auto room = static_cast<std::uint64_t>(std::max<std::int64_t>(max_unreadable_run - reader.unreadable_run, 0));
    if (!reader.length_known) next = std::max(block_end, std::min(next, given + room * card_sector_size));
    mark_area(reader, block_end, next - block_end, AreaState::untried);
    reader.unreadable_run += static_cast<std::int64_t>((next - given) / card_sector_size);
    reader.position = next;
    piece.skipped = static_cast<std::size_t>(next - given);
    // The card fails: before it reads on, the first pass looks for where the records of the range lie.
    if (reader.length_known && next < reader.length && plan_range_first(reader)) {
        if (reader.gone || reader.stopped) {
            reader.ended = true;
            piece.end = true;
        } else if (reading_range_first(reader) && range_first_span(reader) == 0) {
            const CardPiece passed = pass_to_next_stretch(reader);
            piece.skipped += passed.skipped;
            piece.end = passed.end;
        }
    }
    // Of a volume of unknown length, a long enough row of failures is taken for its end.
    if (!reader.length_known && reader.unreadable_run >= max_unreadable_run) {
        reader.ended = true;
        reader.assumed_end = next;
        piece.end = true;
    }
    return piece;
}

}  // namespace

CardReader start_card_reader(CardVolume& volume, std::uint64_t offset, bool& positioned)
{
    CardReader reader;
    reader.volume = &volume;
    reader.start = offset;
    reader.position = offset;
    reader.length_known = volume.length(reader.length);
    reader.volume_length = reader.length;
    reader.volume_length_known = reader.length_known;
    // A sector size the passes can keep to: a multiple of 512 up to 64 KiB, 512 otherwise.
    const std::size_t device_sector = volume.sector_size();
    if (device_sector % card_sector_size == 0 && device_sector > 0 && device_sector <= 65536)
        reader.device_sector = device_sector;
    positioned = volume.seek(offset);
    return reader;
}

void end_card_reader_at(CardReader& reader, std::uint64_t end)
{
    reader.length = reader.length_known ? std::min(reader.length, end) : end;
    reader.length_known = true;
    reader.bounded = true;
}

bool plan_plain_read(const CardReader& reader, void* buffer, std::size_t size, PlainRead& read)
{
    if (reader.ended || size == 0) return false;
    // Sampling for the range comes before the first read.
    if (reader.hooks.range_first && range_sampling_due(reader)) return false;
    read = PlainRead{};
    read.buffer = buffer;
    read.asked = size;
    read.size = size;
    if (reader.hooks.readable != nullptr) {
        if (reader.length_known && reader.position >= reader.length) return false;
        const std::uint64_t span = readable_span(reader);
        if (span == 0) return false;
        read.size = static_cast<std::size_t>(std::min<std::uint64_t>(size, span));
    }
    if (reader.bounded) {
        // The volume goes on past the end the caller set, so a read is cut there rather than coming back short.
        if (reader.position >= reader.length) return false;
        read.size = static_cast<std::size_t>(std::min<std::uint64_t>(read.size, reader.length - reader.position));
    }
    if (reading_range_first(reader)) {
        // After sampling, the first pass reads the stretches of the range alone.
        const std::uint64_t span = range_first_span(reader);
        if (span == 0) return false;
        read.size = static_cast<std::size_t>(std::min<std::uint64_t>(read.size, span));
    }
    if (reader.hooks.done != nullptr) {
        // Whole sectors up to the next area an earlier run finished are read plainly; that area is not.
        bool inside = false;
        const std::uint64_t done_start = next_done(reader, reader.position, inside);
        if (reader.position % card_sector_size != 0 || sector_down(done_start) <= reader.position) return false;
        read.size = static_cast<std::size_t>(std::min<std::uint64_t>(read.size, sector_down(done_start) - reader.position));
    }
    read.position = reader.position;
    read.seek_first = reader.reposition;
    return true;
}

CardPiece take_plain_read(CardReader& reader, const PlainRead& read)
{
    if (read.seeked) reader.reposition = false;
    const std::size_t got = read.got;
    if (read.error && reader.volume->abandoned()) {
        // A stop was asked for while the read did not return: nothing of it is known.
        reader.stopped = reader.ended = true;
        return {0, 0, false, true};
    }
    if (got == read.size || !read.error) {
        if (reader.hooks.image != nullptr) image_store(*reader.hooks.image, reader.position, read.buffer, got);
        mark_area(reader, reader.position, got, AreaState::read);
        reader.position += got;
        if (got != 0) {
            // Any sector read ends a run of unreadable ones.
            reader.unreadable_run = 0;
            note_good_read(reader, sector_down(reader.position - 1));
        }
        if (got == read.size) return {got, 0, false, false};
        reader.ended = true;
        return {got, 0, false, true};
    }
    return take_failed_block(reader, read.buffer, read.size, got);
}

CardPiece read_card(CardReader& reader, void* buffer, std::size_t size)
{
    PlainRead plain;
    if (plan_plain_read(reader, buffer, size, plain)) {
        make_plain_read(*reader.volume, plain);
        return take_plain_read(reader, plain);
    }
    if (reader.ended || size == 0) return {0, 0, false, reader.ended};
    if (reader.hooks.range_first && plan_range_first(reader)) {
        if (reader.gone || reader.stopped) {
            reader.ended = true;
            return {0, 0, false, true};
        }
        return read_card(reader, buffer, size);
    }
    if (reading_range_first(reader) && range_first_span(reader) == 0) return pass_to_next_stretch(reader);
    // Past sampling for the range, only mapfiles keep a read from being plain: the end, sectors one does not list,
    // or areas an earlier run finished.
    if (reader.length_known && reader.position >= reader.length) {
        reader.ended = true;
        return {0, 0, false, true};
    }
    if (reader.hooks.done != nullptr && (reader.hooks.readable == nullptr || readable_span(reader) != 0)) {
        bool inside = false;
        const std::uint64_t done_start = next_done(reader, reader.position, inside);
        if (inside || sector_down(done_start) <= reader.position || reader.position % card_sector_size != 0)
            return pass_done_area(reader, buffer, size);
    }
    return skip_unlisted_sectors(reader);
}

void finish_card_reading(CardReader& reader)
{
    // Sectors count as unreadable once they failed alone (or a mapfile does not list them); those the run
    // ended before trying alone are left untried, not bad.
    std::vector<SectorRun> runs;
    // The areas of a mapfile that lie past the end of the volume: an image cut short (an interrupted copy)
    // cannot give them. Of a volume read only to an end the caller set, nothing past that end is wanted.
    if (reader.hooks.readable != nullptr && reader.volume_length_known && !reader.bounded) {
        const std::uint64_t from = std::max(sector_up(reader.volume_length), sector_down(reader.start));
        const std::uint64_t to = sector_up(status_map_end(*reader.hooks.readable));
        if (to > from) runs.push_back({from, static_cast<std::int64_t>((to - from) / card_sector_size)});
    }
    std::vector<SectorRun> untried;
    visit_unread_areas(reader, [&](std::uint64_t pos, std::uint64_t size, AreaState state) {
        const bool not_tried = state == AreaState::unlisted || state == AreaState::image_lost;
        const bool unreadable = not_tried || state == AreaState::bad;
        // Sectors not tried for good count whole, also where the run read their first bytes.
        const std::uint64_t from = not_tried ? sector_down(pos) : pos;
        const SectorRun run{from, static_cast<std::int64_t>((pos + size - from + card_sector_size - 1) / card_sector_size)};
        (unreadable ? runs : untried).push_back(run);
        // Areas that failed when read, as opposed to ones stepped over or never to be tried.
        if (!not_tried && state != AreaState::untried) reader.failures_left = true;
    });
    if (!reader.ended && !reader.gone && reader.length_known && reader.position < reader.length) {
        const std::uint64_t from = sector_down(reader.position);
        untried.push_back({from, static_cast<std::int64_t>((reader.length - from + card_sector_size - 1) / card_sector_size)});
    }
    const auto by_offset = [](const SectorRun& a, const SectorRun& b) { return a.offset < b.offset; };
    std::sort(runs.begin(), runs.end(), by_offset);
    std::sort(untried.begin(), untried.end(), by_offset);
    // Counted once merged: runs that share a sector (areas that end and start inside it) count it once.
    reader.unreadable_runs.clear();
    for (const SectorRun& run : runs) add_sector_run(reader.unreadable_runs, run.offset, run.count);
    reader.skipped_sectors = 0;
    for (const SectorRun& run : reader.unreadable_runs) reader.skipped_sectors += run.count;
    reader.first_skipped = runs.empty() ? 0 : runs.front().offset;
    reader.untried_runs.clear();
    for (const SectorRun& run : untried) add_sector_run(reader.untried_runs, run.offset, run.count);
    reader.untried_sectors = 0;
    for (const SectorRun& run : reader.untried_runs) reader.untried_sectors += run.count;
}

void report_unreadable_sectors(const CardReader& reader)
{
    if (reader.gone) say("Cannot read the card from byte %" PRIu64 " on: it no longer answers.\n", reader.gone_at);
    if (reader.skipped_sectors == 1) {
        say("Cannot read 1 sector of the card, at byte %" PRIu64 ".\n", reader.first_skipped);
    } else if (reader.skipped_sectors > 1) {
        say("Cannot read %" PRId64 " sectors of the card; the first at byte %" PRIu64 ".\n", reader.skipped_sectors,
            reader.first_skipped);
    }
    // A card that failed and was left before every failing area was tried alone: how much is still to be had.
    if (reader.failures_left && reader.untried_sectors > 0)
        say("%" PRId64 " sectors of the card were left untried when the run ended.\n", reader.untried_sectors);
}
