#include "services/range_first.h"

#include <algorithm>
#include <vector>

#include "platform/platform.h"
#include "services/card_watch.h"
#include "services/io_buffer.h"
#include "services/read_health.h"
#include "services/reading_map.h"
#include "services/rescue_map.h"

namespace {

// True when the sector at `pos` is one the run may read: with a mapfile of the image read, one it lists.
bool may_sample(const CardReader& reader, std::uint64_t pos)
{
    std::uint64_t until = 0;
    return reader.hooks.readable == nullptr || status_run_at(*reader.hooks.readable, '+', pos, until);
}

// Marks `state` over the bytes [from, to) that the map holds nothing of yet: areas already tried keep their state.
void mark_unmarked(CardReader& reader, std::uint64_t from, std::uint64_t to, AreaState state)
{
    const StatusMap& map = reading_map(reader);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    std::uint64_t at = from;
    auto it = map.spans.upper_bound(from);
    if (it != map.spans.begin()) --it;
    for (; it != map.spans.end() && it->first < to && at < to; ++it) {
        const std::uint64_t end = it->first + it->second.size;
        if (end <= at) continue;
        if (it->first > at) gaps.emplace_back(at, it->first);
        at = std::max(at, end);
    }
    if (at < to) gaps.emplace_back(at, to);
    for (const auto& [gap_from, gap_to] : gaps) mark_area(reader, gap_from, gap_to - gap_from, state);
}

// What the samples found: the places that hold records of the range, and those that could not be read.
struct Samples {
    std::vector<std::uint64_t> hits;
    std::vector<std::uint64_t> failed;
};

// Reads one sector at each step from `from` to `end`; after a sample that fails, the next steps grow as the first
// pass's skips do, so that a long failing stretch costs a few reads. Ends early when the card is gone, a stop
// gave up on a read, or the operator asked for a stop between two samples.
Samples take_samples(CardReader& reader, std::uint64_t from, std::uint64_t end, std::uint64_t step)
{
    Samples samples;
    const std::uint64_t sector = reader.device_sector;
    // A card buffer: a sample read given up on at a stop may still write into it when the device lets it return.
    const IoBuffer buffer = make_card_buffer(static_cast<std::size_t>(sector));
    std::uint64_t failed_in_a_row = 0;
    for (std::uint64_t pos = from; pos < end && !reader.gone && !reader.stopped;) {
        const std::size_t want = static_cast<std::size_t>(std::min(sector, end - pos));
        if (reader.hooks.stop_asked && reader.hooks.stop_asked()) {
            reader.stopped = true;
            break;
        }
        if (!may_sample(reader, pos)) {
            pos += step;
            continue;
        }
        bool error = false;
        reader.reposition = true;
        const std::size_t got = reader.volume->read_alone(pos, buffer.data(), want, error);
        if (error && reader.volume->abandoned()) {
            reader.stopped = true;
            break;
        }
        if (error) {
            samples.failed.push_back(pos);
            note_failed_read(reader, pos);
            failed_in_a_row = std::min<std::uint64_t>(failed_in_a_row + 1, 20);
            pos += step << (failed_in_a_row - 1);
            continue;
        }
        failed_in_a_row = 0;
        if (got != 0) note_good_read(reader, pos - pos % card_sector_size + (got - 1) / card_sector_size * card_sector_size);
        if (got != 0 && reader.hooks.holds_range(reinterpret_cast<const std::uint8_t*>(buffer.data()), got))
            samples.hits.push_back(pos);
        pos += step;
    }
    return samples;
}

// The area of the map that holds `pos` when it is in state `state`; the map's end otherwise.
std::map<std::uint64_t, StatusSpan>::const_iterator area_in_state(const StatusMap& map, std::uint64_t pos,
                                                                   AreaState state)
{
    auto it = map.spans.upper_bound(pos);
    if (it == map.spans.begin()) return map.spans.end();
    --it;
    if (pos >= it->first + it->second.size || it->second.status != static_cast<char>(state)) return map.spans.end();
    return it;
}

}  // namespace

std::uint64_t sample_step(std::uint64_t bytes, std::uint64_t sector)
{
    std::uint64_t step = std::max(least_sample_step, (bytes + most_range_samples - 1) / most_range_samples);
    step = (step + sector - 1) / sector * sector;
    return step;
}

bool range_sampling_due(const CardReader& reader)
{
    // A run that goes on from an earlier one reads what its map left, in card order: the bytes of the sectors that
    // run read in part come from its image, which only the first pass, coming to them in order, takes them from.
    return !reader.range_sampled && reader.hooks.holds_range && reader.length_known && reader.hooks.done == nullptr &&
           !reader.gone && !reader.stopped;
}

bool plan_range_first(CardReader& reader)
{
    if (!range_sampling_due(reader)) return false;
    reader.range_sampled = true;
    reader.range_sampled_at = platform::steady_millisecond_clock().now();
    const std::uint64_t from = reader.position;
    const std::uint64_t end = reader.length;
    if (from >= end) return true;
    reader.range_step = sample_step(end - from, reader.device_sector);
    const std::uint64_t step = reader.range_step;
    // Samples start on a device sector, so that each is one read of the device.
    const std::uint64_t first = (from + reader.device_sector - 1) / reader.device_sector * reader.device_sector;
    const Samples samples = take_samples(reader, first, end, step);
    // Each sample that holds records of the range stands for a step each side of it: the records of one stretch
    // of the card's time lie together, and the step beyond an edge catches the records between two samples. A device
    // sector more each side takes in whole a record across the sample beyond the edge, which held none whole.
    // Stretches at most most_bridged_steps apart are read as one: among the files of the range, a sample or a few
    // in a row can fall in the space between two of them (deleted data, zeros) and a short file of the range can
    // lie between those samples; reading the gap costs a few steps, leaving it would leave its records to the end.
    const std::uint64_t bridged = most_bridged_steps * step;
    const std::uint64_t reach = step + reader.device_sector;
    for (const std::uint64_t hit : samples.hits) {
        const std::uint64_t from_here = std::max(from, hit >= reach ? hit - reach : 0);
        const std::uint64_t to_here = std::min(end, hit + reach);
        if (!reader.range_stretches.empty() &&
            reader.range_stretches.back().offset + reader.range_stretches.back().bytes + bridged >= from_here) {
            RangeStretch& last = reader.range_stretches.back();
            last.bytes = to_here - last.offset;
        } else {
            reader.range_stretches.push_back({from_here, to_here - from_here});
        }
    }
    // Stretches that hold the whole rest of the card are read as the first pass reads it anyway, in card order.
    const std::vector<RangeStretch>& stretches = reader.range_stretches;
    reader.range_leaves_gaps =
        !stretches.empty() && !(stretches.size() == 1 && stretches[0].offset <= from && stretches[0].offset + stretches[0].bytes >= end);
    if (reader.range_leaves_gaps)
        for (const RangeStretch& stretch : stretches) mark_area(reader, stretch.offset, stretch.bytes, AreaState::range_first);
    // A sample that failed is tried again by the later passes, as any sector that failed in a block is;
    // the first pass does not try it again.
    for (const std::uint64_t pos : samples.failed)
        mark_area(reader, pos, std::min(reader.device_sector, end - pos), AreaState::failed_block);
    return true;
}

bool reading_range_first(const CardReader& reader) { return reader.range_sampled && reader.range_leaves_gaps; }

std::uint64_t range_first_span(const CardReader& reader)
{
    const StatusMap& map = reading_map(reader);
    const auto it = area_in_state(map, reader.position, AreaState::range_first);
    if (it == map.spans.end()) return 0;
    return it->first + it->second.size - reader.position;
}

CardPiece pass_to_next_stretch(CardReader& reader)
{
    const StatusMap& map = reading_map(reader);
    const std::uint64_t end = range_end(reader);
    const std::uint64_t from = std::min(reader.position, end);
    std::uint64_t next = end;
    for (auto it = map.spans.lower_bound(from); it != map.spans.end() && it->first < end; ++it) {
        if (it->second.status == static_cast<char>(AreaState::range_first)) {
            next = it->first;
            break;
        }
    }
    mark_unmarked(reader, from, next, AreaState::untried);
    reader.position = next;
    reader.reposition = true;
    CardPiece piece;
    piece.skipped = static_cast<std::size_t>(next - from);
    if (next >= end) {
        // The stretches are read: the rest of the card is the later passes' work.
        reader.ended = true;
        piece.end = true;
        if (reader.range_done_at < 0) reader.range_done_at = platform::steady_millisecond_clock().now();
    }
    return piece;
}

std::uint64_t range_first_left(const CardReader& reader)
{
    std::uint64_t left = 0;
    visit_unread_areas(reader, [&left](std::uint64_t, std::uint64_t size, AreaState state) {
        if (state == AreaState::range_first) left += size;
    });
    return left;
}
