#include "services/read_passes.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "services/card_image.h"
#include "services/card_reader.h"
#include "services/read_health.h"
#include "services/reading_map.h"
#include "services/rescue_map.h"

namespace {

constexpr std::uint64_t sector = card_sector_size;
// Of a volume of unknown length, unreadable bytes in a row after the last sector read taken for its end.
constexpr std::uint64_t unknown_end_run = std::uint64_t{65536} * sector;

std::uint64_t sector_down(std::uint64_t pos) { return pos - pos % sector; }

// Takes `bytes` read at `pos` in a later pass: drops them from the areas to read, stores them in the
// image, and gives the caller those of them not given before (moved to the buffer's start).
LaterPiece take_later_read(CardReader& reader, std::uint64_t pos, void* buffer, std::size_t bytes)
{
    if (reader.hooks.image != nullptr) image_store(*reader.hooks.image, pos, buffer, bytes);
    mark_area(reader, pos, bytes, AreaState::read);
    note_good_read(reader, sector_down(pos + bytes - 1));
    LaterPiece piece{pos, bytes, false};
    const auto given = reader.given_until.find(pos);
    if (given != reader.given_until.end()) {
        const std::size_t before = static_cast<std::size_t>(std::min<std::uint64_t>(given->second - pos, bytes));
        std::memmove(buffer, static_cast<char*>(buffer) + before, bytes - before);
        piece.pos += before;
        piece.bytes -= before;
        reader.given_until.erase(given);
    }
    return piece;
}

// Reads `size` bytes at `pos` alone; sets `error` on a failure.
std::size_t read_at(CardReader& reader, std::uint64_t pos, void* buffer, std::size_t size, bool& error)
{
    error = false;
    reader.reposition = true;
    return reader.volume->read_alone(pos, buffer, size, error);
}

// The volume ends at `end`, before areas noted to be read: they are dropped. Those a mapfile does not list stay
// unreadable.
void drop_from(CardReader& reader, std::uint64_t end)
{
    StatusMap& map = reading_map(reader);
    const std::uint64_t map_end = status_map_end(map);
    if (map_end > end) {
        StatusMap unlisted;
        for (auto it = map.spans.lower_bound(end); it != map.spans.end(); ++it)
            if (it->second.status == static_cast<char>(AreaState::unlisted)) unlisted.spans.insert(*it);
        clear_status(map, end, map_end - end);
        map.spans.insert(unlisted.spans.begin(), unlisted.spans.end());
    }
    if (!reader.length_known) {
        reader.length = end;
        reader.length_known = true;
    }
}

// The first area of the reader's range from the pass's cursor on in state `state` or `also`; the map's end when
// none is left. Each pass goes front to back, so the areas before its cursor are done with.
std::map<std::uint64_t, StatusSpan>::iterator next_area(CardReader& reader, AreaState state, AreaState also)
{
    StatusMap& map = reading_map(reader);
    for (auto it = map.spans.lower_bound(std::max(reader.later_cursor, reader.start));
         it != map.spans.end() && it->first < range_end(reader); ++it) {
        if (it->second.status == static_cast<char>(state) || it->second.status == static_cast<char>(also)) {
            reader.later_cursor = it->first;
            return it;
        }
    }
    return map.spans.end();
}

// Moves on to the later pass `pass`, from the start of the card.
void start_later_pass(CardReader& reader, int pass)
{
    reader.later_pass = pass;
    reader.later_cursor = 0;
}

// The bytes from `pos` (at most `size`) that a mapfile lets the reader read; 0 after noting the
// sectors from `pos` up to the next listed one as not read for good.
std::uint64_t listed_part(CardReader& reader, std::uint64_t pos, std::uint64_t size)
{
    if (reader.hooks.readable == nullptr) return size;
    std::uint64_t until = 0;
    const bool listed = status_run_at(*reader.hooks.readable, '+', pos, until);
    const bool to_end = until >= pos + size || (reader.length_known && until >= reader.length);
    if (listed) return to_end ? size : sector_down(until) > pos ? sector_down(until) - pos : 0;
    const std::uint64_t unlisted = to_end ? size : std::max(sector, sector_down(until) - pos);
    mark_area(reader, pos, unlisted, AreaState::unlisted);
    return 0;
}

// Reads up to a block of the untried area at `pos`; the part of a failed block read is noted as failed.
bool read_untried(CardReader& reader, std::uint64_t pos, std::uint64_t area_size, void* buffer, std::size_t size,
                  LaterPiece& piece)
{
    const std::size_t want = static_cast<std::size_t>(
        listed_part(reader, pos, std::min<std::uint64_t>(area_size, size - size % sector)));
    if (want == 0) return false;
    bool error = false;
    const std::size_t got = read_at(reader, pos, buffer, want, error);
    if (error && reader.volume->abandoned()) {
        reader.stopped = true;
        return false;
    }
    if (got == want || !error) {
        if (got < want) drop_from(reader, pos + got);
        if (got == 0) return false;
        piece = take_later_read(reader, pos, buffer, got);
        return true;
    }
    const std::size_t given = static_cast<std::size_t>(sector_down(got));
    mark_area(reader, pos + given, want - given, AreaState::failed_block);
    note_failed_read(reader, pos + given);
    if (given == 0) return false;
    piece = take_later_read(reader, pos, buffer, given);
    return true;
}

// The end of the device sector that holds `pos`.
std::uint64_t device_sector_end(const CardReader& reader, std::uint64_t pos)
{
    return pos - pos % reader.device_sector + reader.device_sector;
}

// The start of the device sector that holds `pos`, or `floor` when that comes later.
std::uint64_t device_sector_start(const CardReader& reader, std::uint64_t pos, std::uint64_t floor)
{
    return std::max(floor, pos - pos % reader.device_sector);
}

// Reads the one device sector that starts at `pos` (its part within the area that ends at `area_end`,
// fewer bytes at the volume's end); on a failure it is noted bad.
bool read_sector(CardReader& reader, std::uint64_t pos, std::uint64_t area_end, void* buffer, LaterPiece& piece,
                 bool& failed)
{
    const std::size_t want = static_cast<std::size_t>(std::min(device_sector_end(reader, pos), area_end) - pos);
    bool error = false;
    const std::size_t got = read_at(reader, pos, buffer, want, error);
    failed = false;
    if (error && reader.volume->abandoned()) {
        reader.stopped = true;
        return false;
    }
    if (got == want || !error) {
        if (got < want) drop_from(reader, pos + got);
        if (got == 0) return false;
        piece = take_later_read(reader, pos, buffer, got);
        return true;
    }
    failed = true;
    mark_area(reader, pos, want, AreaState::bad);
    note_failed_read(reader, pos);
    return false;
}

// Of a volume of unknown length whose first pass ended at a long row of failures: when a later pass
// read a sector less than that row's length before that end, the row was not that long, and the
// volume is read on as untried up to that length past the furthest sector read. False when it was.
bool extend_assumed_end(CardReader& reader)
{
    if (reader.length_known || reader.assumed_end == 0) return false;
    const std::uint64_t reach = reader.furthest_good + unknown_end_run;
    if (reach <= reader.assumed_end) return false;
    mark_area(reader, reader.assumed_end, reach - reader.assumed_end, AreaState::untried);
    reader.assumed_end = reach;
    return true;
}

}  // namespace

LaterPiece read_later(CardReader& reader, void* buffer, std::size_t size)
{
    LaterPiece piece;
    while (!reader.gone && !reader.stopped) {
        if (reader.later_pass == 2) {
            // The skipped areas first, in blocks.
            const auto it = next_area(reader, AreaState::untried, AreaState::untried);
            if (it == reading_map(reader).spans.end()) {
                start_later_pass(reader, 3);
                continue;
            }
            read_untried(reader, it->first, it->second.size, buffer, size, piece);
            return piece;
        }
        if (reader.later_pass == 3) {
            // Then each failed area from its edges inward: its first sectors, then its last.
            const auto it = next_area(reader, AreaState::failed_block, AreaState::front_trimmed);
            if (it == reading_map(reader).spans.end()) {
                start_later_pass(reader, 4);
                continue;
            }
            const std::uint64_t pos = it->first;
            const std::uint64_t end = pos + it->second.size;
            bool failed = false;
            if (it->second.status == static_cast<char>(AreaState::failed_block)) {
                if (read_sector(reader, pos, end, buffer, piece, failed)) return piece;
                const std::uint64_t next = std::min(device_sector_end(reader, pos), end);
                if (failed && next < end) mark_area(reader, next, end - next, AreaState::front_trimmed);
                return piece;
            }
            const std::uint64_t last = device_sector_start(reader, end - 1, pos);
            if (read_sector(reader, last, end, buffer, piece, failed)) return piece;
            if (failed && last > pos) mark_area(reader, pos, last - pos, AreaState::non_scraped);
            return piece;
        }
        // Then every sector left between the trimmed edges, once.
        const auto it = next_area(reader, AreaState::non_scraped, AreaState::non_scraped);
        if (it == reading_map(reader).spans.end()) {
            // Of a volume of unknown length, the passes may have to go on past where the first one ended.
            if (!extend_assumed_end(reader)) break;
            start_later_pass(reader, 2);
            continue;
        }
        bool failed = false;
        read_sector(reader, it->first, it->first + it->second.size, buffer, piece, failed);
        return piece;
    }
    piece.done = true;
    return piece;
}
