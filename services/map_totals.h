// What a rescue mapfile says of a card in sums, and the console lines that tell the operator
// where a run that did not read the whole card left it and how to go on from there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/rescue_map.h"

// The bytes of a mapfile's areas by what became of them.
struct MapTotals {
    std::uint64_t total = 0;    // every area
    std::uint64_t read = 0;     // '+'
    std::uint64_t untried = 0;  // '?': never tried
    std::uint64_t failed = 0;   // '*', '/': failed in a block, still to be tried sector by sector
    std::uint64_t bad = 0;      // '-': failed alone
};

// Sums the areas of `map` by their status.
MapTotals map_totals(const RescueMap& map);

// "56 MB" (whole mebibytes from 10 MB on, one decimal below; "0 MB" only for nothing, "<0.1 MB" for a little).
std::string megabytes_text(std::uint64_t bytes);

// The lines (each ending in "\n") that tell what the image of `map` holds after a run that did not finish
// it, and the command `continue_command` that goes on from it; none when nothing is left to try.
std::vector<std::string> stop_summary(const RescueMap& map, const std::string& continue_command);

// The line (ending in "\n") that tells a continued run what the earlier runs of `map` read already.
std::string continue_summary(const RescueMap& map);

// The command line `args` (the program first) as it could be typed again, with "--continue" added after the
// program's name unless the run was `continuing` already; an argument with a blank or a quote is put in quotes.
std::string continue_command_line(const std::vector<std::string>& args, bool continuing);
