#include "services/reading_map.h"

#include <limits>

#include "services/card_image.h"
#include "services/card_reader.h"

std::uint64_t range_end(const CardReader& reader)
{
    return reader.length_known ? reader.length : std::numeric_limits<std::uint64_t>::max();
}

StatusMap& reading_map(CardReader& reader)
{
    return reader.hooks.image != nullptr ? reader.hooks.image->reading : reader.map;
}

const StatusMap& reading_map(const CardReader& reader)
{
    return reader.hooks.image != nullptr ? reader.hooks.image->reading : reader.map;
}

void visit_unread_areas(const CardReader& reader,
                        const std::function<void(std::uint64_t, std::uint64_t, AreaState)>& visit)
{
    const StatusMap& map = reading_map(reader);
    const std::uint64_t end = range_end(reader);
    auto it = map.spans.upper_bound(reader.start);
    if (it != map.spans.begin()) --it;
    for (; it != map.spans.end() && it->first < end; ++it) {
        const std::uint64_t from = std::max(it->first, reader.start);
        const std::uint64_t to = std::min(it->first + it->second.size, end);
        const auto state = static_cast<AreaState>(it->second.status);
        if (from < to && state != AreaState::read && state != AreaState::stored) visit(from, to - from, state);
    }
}

bool later_passes_due(const CardReader& reader)
{
    bool due = false;
    visit_unread_areas(reader, [&due](std::uint64_t, std::uint64_t, AreaState state) {
        due = due || state == AreaState::untried || state == AreaState::failed_block ||
              state == AreaState::front_trimmed || state == AreaState::non_scraped;
    });
    return due;
}

void mark_area(CardReader& reader, std::uint64_t pos, std::uint64_t size, AreaState state)
{
    if (size == 0) return;
    set_status(reading_map(reader), pos, size, static_cast<char>(state));
    if (reader.hooks.image != nullptr) image_note_marked(*reader.hooks.image, pos, size, state == AreaState::read);
}
