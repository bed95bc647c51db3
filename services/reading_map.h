// The map of what a run made of the card: every area its readers came to, read or not and why
// (area_state.h). The passes take their next area from it; the counts of what could not be read, the
// progress line's figures and the image's mapfile are views of it.
#pragma once

#include <cstdint>
#include <functional>

#include "services/area_state.h"
#include "services/rescue_map.h"

struct CardReader;

// The end of the reader's range: nothing at or past it is read (UINT64_MAX while the volume's length is unknown).
std::uint64_t range_end(const CardReader& reader);

// Returns the map of what the run made of the card that `reader` keeps up to date: the image's, shared by
// every reader of the card, when the card is imaged; the reader's own otherwise.
StatusMap& reading_map(CardReader& reader);
const StatusMap& reading_map(const CardReader& reader);

// Calls `visit` with the place, size and state of each area of the reader's range that was not read, in
// ascending order; an area that reaches out of the range is cut to it.
void visit_unread_areas(const CardReader& reader,
                        const std::function<void(std::uint64_t, std::uint64_t, AreaState)>& visit);

// True when the reader's map holds areas that a later pass tries again.
bool later_passes_due(const CardReader& reader);

// Marks the bytes [pos, pos + size) of the reader's range `state` in its map, and lets the image know.
void mark_area(CardReader& reader, std::uint64_t pos, std::uint64_t size, AreaState state);
