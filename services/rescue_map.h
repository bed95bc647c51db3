// Rescue mapfiles in the GNU ddrescue format: which areas of a device were read
// ('+'), found bad ('-', '/', '*') or never tried ('?'). The tool writes one beside
// every image it makes, and trusts one to tell the good areas of an image it reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One area of a mapfile: `size` bytes from byte `pos` with one status character.
struct MapArea {
    std::uint64_t pos = 0;
    std::uint64_t size = 0;
    char status = '?';
    bool operator==(const MapArea&) const = default;
};

// A whole mapfile: its status line and its areas, in ascending order without gaps.
struct RescueMap {
    std::uint64_t current_pos = 0;  // where the rescue stands
    char current_status = '?';      // the phase it is in: '?' copying, '+' finished, ...
    int current_pass = 1;
    std::vector<MapArea> areas;
};

// Reads mapfile `text` into `map`; false when it is no valid mapfile (no status line,
// a malformed line, a status outside the format, areas out of order or overlapping).
bool parse_rescue_map(std::string_view text, RescueMap& map);

// Returns `map` as mapfile text: the comment lines `heading` (each ending in a line feed),
// then the status line and the areas.
std::string format_rescue_map(const RescueMap& map, std::string_view heading);

// Adds `size` bytes with `status` after the last area of `map`, merged into it when its status is the same.
void append_map_area(RescueMap& map, std::uint64_t pos, std::uint64_t size, char status);

// One area of a status map: its length and its mapfile status.
struct StatusSpan {
    std::uint64_t size = 0;
    char status = '?';
};

// The areas of a mapfile by their first byte, in ascending order without gaps, neighbours of one
// status merged: marking an area takes logarithmic time however many areas a failing card leaves.
struct StatusMap {
    std::map<std::uint64_t, StatusSpan> spans;
};

// Returns the areas of `map` as a status map.
StatusMap status_map_of(const RescueMap& map);

// Returns the areas of `map` as mapfile areas, in ascending order.
std::vector<MapArea> map_areas_of(const StatusMap& map);

// Returns the first byte after the last area of `map` (0 when it has none).
std::uint64_t status_map_end(const StatusMap& map);

// Gives the bytes [pos, pos + size) `status` in `map`, wherever they lie: areas they cover are cut,
// and bytes past the last area are added (any gap before them marked '?'). Neighbours of one status are merged.
void mark_status(StatusMap& map, std::uint64_t pos, std::uint64_t size, char status);

// Gives the bytes [pos, pos + size) `status` in `map` as mark_status does, but leaves any gap around them
// a gap: a map of some areas only (those still to be read) keeps to them.
void set_status(StatusMap& map, std::uint64_t pos, std::uint64_t size, char status);

// Removes the bytes [pos, pos + size) from `map`, leaving a gap where they were.
void clear_status(StatusMap& map, std::uint64_t pos, std::uint64_t size);

// Drops every byte of `map` from `end` on.
void cut_status_map(StatusMap& map, std::uint64_t end);

// True when byte `pos` lies in an area of `map` with status `status`; `until` is then that area's end,
// otherwise the start of the next area with that status (UINT64_MAX when none follows).
bool status_run_at(const StatusMap& map, char status, std::uint64_t pos, std::uint64_t& until);
