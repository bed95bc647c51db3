/*
 * Sums a rescue map's areas by status and turns those sums into the console lines for a run that
 * stopped early or continues an earlier one. map_totals makes the single pass over the areas.
 * stop_summary and continue_summary each call it and format its sums with megabytes_text and
 * sectors_text. continue_command_line rebuilds the typed command so the operator can resume.
 */
#include "services/map_totals.h"

#include <cinttypes>
#include <cstdio>

namespace {

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
constexpr std::uint64_t sector = 512;

// "1 sector", "37 sectors" of `bytes`, a part sector counted whole.
std::string sectors_text(std::uint64_t bytes)
{
    // Rounds up, so a part sector counts whole: 513 bytes give (513 + 511) / 512 = 2 sectors.
    const std::uint64_t sectors = (bytes + sector - 1) / sector;
    char text[48];
    std::snprintf(text, sizeof text, "%" PRIu64 " %s", sectors, sectors == 1 ? "sector" : "sectors");
    return text;
}

// `arg` as a shell or a console takes it back as one argument.
std::string quoted(const std::string& arg)
{
    // A non-empty argument with no blank or quote is kept as is; an empty one becomes "" so it
    // still stands as an argument. Only double quotes get a backslash.
    if (!arg.empty() && arg.find_first_of(" \t\"'") == std::string::npos) return arg;
    std::string text = "\"";
    for (const char c : arg) {
        if (c == '"') text += '\\';
        text += c;
    }
    return text + "\"";
}

}  // namespace

MapTotals map_totals(const RescueMap& map)
{
    MapTotals totals;
    for (const MapArea& area : map.areas) {
        totals.total += area.size;
        switch (area.status) {
        case '+':
            totals.read += area.size;
            break;
        case '?':
            totals.untried += area.size;
            break;
        case '-':
            totals.bad += area.size;
            break;
        // Every other status, '*' and '/' and any unknown character, counts as failed.
        default:
            totals.failed += area.size;
            break;
        }
    }
    return totals;
}

std::string megabytes_text(std::uint64_t bytes)
{
    char text[48];
    if (bytes == 0) return "0 MB";
    // Below a tenth of a mebibyte: 100000 bytes give 1000000 < 1048576, so "<0.1 MB".
    if (bytes * 10 < mebibyte) return "<0.1 MB";
    if (bytes < 10 * mebibyte) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / static_cast<double>(mebibyte));
    } else {
        // Integer division truncates, so 15.9 MiB shows as "15 MB".
        std::snprintf(text, sizeof text, "%" PRIu64 " MB", bytes / mebibyte);
    }
    return text;
}

std::vector<std::string> stop_summary(const RescueMap& map, const std::string& continue_command)
{
    const MapTotals totals = map_totals(map);
    // Bad areas alone leave nothing to try, so a run with only those needs no summary.
    if (totals.untried == 0 && totals.failed == 0) return {};
    std::vector<std::string> lines;
    std::string line = "The image holds " + megabytes_text(totals.read) + " of " + megabytes_text(totals.total) +
                       " read; " + megabytes_text(totals.untried) + " not tried yet";
    if (totals.failed != 0) line += ", " + megabytes_text(totals.failed) + " to try again sector by sector";
    if (totals.bad != 0) line += ", " + sectors_text(totals.bad) + " unreadable";
    lines.push_back(line + ".\n");
    lines.push_back("To go on where this run stopped: " + continue_command + "\n");
    return lines;
}

std::string continue_summary(const RescueMap& map)
{
    const MapTotals totals = map_totals(map);
    std::string line = megabytes_text(totals.read) + " of " + megabytes_text(totals.total) +
                       " were read by an earlier run; " + megabytes_text(totals.untried + totals.failed) + " left";
    if (totals.bad != 0) line += " (and " + sectors_text(totals.bad) + " found unreadable)";
    return line + ".\n";
}

std::string continue_command_line(const std::vector<std::string>& args, bool continuing)
{
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) line += ' ';
        line += quoted(args[i]);
        // Right after the program's name, where an option is always taken as one.
        if (i == 0 && !continuing) line += " --continue";
    }
    // An empty `args` gives an empty line with no "--continue".
    return line;
}
