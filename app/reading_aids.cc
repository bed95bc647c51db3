#include "app/reading_aids.h"

#include <cstdio>

#include "services/console.h"
#include "services/map_totals.h"

namespace {

// Reads all of `file` into `text`; false on a read error.
bool read_text_file(InputFile* file, std::string& text)
{
    char chunk[64 * 1024];
    for (;;) {
        bool error = false;
        const std::size_t got = platform::read_input_file(file, chunk, sizeof chunk, error);
        text.append(chunk, got);
        if (error) return false;
        if (got < sizeof chunk) return true;
    }
}

// Reads and parses the mapfile `path` into `map`; false when it cannot.
bool load_rescue_map(const std::string& path, RescueMap& map)
{
    InputFile* file = platform::open_input_file("", path);
    if (file == nullptr) return false;
    std::string text;
    const bool read = read_text_file(file, text);
    platform::close_input_file(file);
    return read && parse_rescue_map(text, map);
}

// Reads and parses the mapfile `path` into a status map; false when it cannot.
bool load_status_map(const std::string& path, StatusMap& readable)
{
    RescueMap map;
    if (!load_rescue_map(path, map)) return false;
    readable = status_map_of(map);
    return true;
}

// Opens the image of --image and its mapfile to go on with them; false after printing why not.
bool continue_image(const std::string& path, const CardImageSetup& setup, CardVolume& volume, ReadingAids& aids)
{
    RescueMap map;
    std::uint64_t length = 0;
    const bool length_known = volume.length(length);
    const bool map_read = !path.empty() && load_rescue_map(path + ".map", map);
    const std::uint64_t map_end = map.areas.empty() ? 0 : map.areas.back().pos + map.areas.back().size;
    // A mapfile of another card, or of part of this one, would have the wrong bytes skipped.
    if (!map_read || (length_known && map_end != length) || (!length_known && map_end == 0)) {
        const std::string reason = platform::last_error_text();
        say("Cannot continue image file '%s'.\n", path.c_str());
        if (path.empty())
            say_on_terminal("--continue goes on with the image named by --image FILE: give both.\n");
        else if (!map_read)
            say_on_terminal("Cannot read mapfile '%s.map': %s.\n", path.c_str(), reason.c_str());
        else
            say_on_terminal("The mapfile '%s.map' is of another card, or of part of one.\n", path.c_str());
        return false;
    }
    aids.earlier_image = platform::open_card_volume(path);
    const bool opened = aids.earlier_image != nullptr;
    const std::string reason = opened ? std::string() : platform::last_error_text();
    // An image cut short of what its mapfile calls read (copied in part, or cut by a full disk) lacks bytes the
    // mapfile says it holds: going on would take the missing ones for read, and never read them from the card.
    std::uint64_t finished_end = 0;
    for (const MapArea& area : map.areas)
        if (area.status == '+' && area.size != 0) finished_end = area.pos + area.size;
    std::uint64_t image_length = 0;
    if (!opened || (finished_end != 0 &&
                    (!aids.earlier_image->length(image_length) || image_length < finished_end))) {
        aids.earlier_image.reset();
        say("Cannot continue image file '%s'.\n", path.c_str());
        if (opened)
            say_on_terminal("The image '%s' is shorter than its mapfile says it holds.\n", path.c_str());
        else
            say_on_terminal("Cannot open '%s': %s.\n", path.c_str(), reason.c_str());
        return false;
    }
    if (!continue_card_image(path, map, length, length_known, setup, aids.image)) return false;
    say_on_terminal("%s", continue_summary(map).c_str());
    return true;
}

}  // namespace

std::string mapfile_heading(int argc, const char* const* argv)
{
    char first[80];
    std::snprintf(first, sizeof first, "# Mapfile. Created by RecoverQelSD V%d.%02d\n", RECOVERQELSD_VERSION_MAJOR,
                  RECOVERQELSD_VERSION_MINOR);
    std::string heading = first;
    heading += "# Command line:";
    for (int i = 0; i < argc; ++i) {
        heading += ' ';
        // A line end in an argument would end the comment early.
        for (const char* c = argv[i]; *c != '\0'; ++c) heading += *c == '\n' || *c == '\r' ? ' ' : *c;
    }
    heading += '\n';
    return heading;
}

bool start_reading_aids(const RunOptions& options, const std::string& heading, CardVolume& volume, ReadingAids& aids)
{
    aids.range_first = options.range_first;
    if (!options.mapfile_path.empty()) {
        if (!load_status_map(options.mapfile_path, aids.readable)) {
            say("Cannot read mapfile '%s'.\n", options.mapfile_path.c_str());
            return false;
        }
        aids.filtered = true;
    }
    CardImageSetup setup;
    setup.heading = heading;
    // Only the report file tells the image's digest.
    setup.digest = !options.report_path.empty();
    if (options.continue_image) {
        if (!continue_image(options.image_path, setup, volume, aids)) return false;
        aids.imaging = true;
    } else if (!options.image_path.empty()) {
        std::uint64_t length = 0;
        const bool length_known = volume.length(length);
        if (!create_card_image(options.image_path, length, length_known, setup, aids.image)) return false;
        aids.imaging = true;
    }
    return true;
}

ReaderHooks reader_hooks(ReadingAids& aids)
{
    ReaderHooks hooks;
    if (aids.imaging) hooks.image = &aids.image;
    if (aids.filtered) hooks.readable = &aids.readable;
    hooks.range_first = aids.range_first;
    if (aids.image.continued) {
        hooks.done = &aids.image.earlier;
        hooks.earlier_image = aids.earlier_image.get();
    }
    return hooks;
}

void tell_what_is_left(const ReadingAids& aids, const std::string& continue_command)
{
    // Only an image the run made or went on with has a mapfile to go on from.
    if (aids.image.map_path.empty()) return;
    for (const std::string& line : stop_summary(image_map(aids.image), continue_command))
        say_on_terminal("%s", line.c_str());
}

void note_image_totals(const ReadingAids& aids, RunReport* report)
{
    if (report == nullptr || !aids.image.continued) return;
    report->continued = true;
    RescueMap earlier;
    earlier.areas = map_areas_of(aids.image.earlier);
    report->earlier_runs = map_totals(earlier);
    report->all_runs = map_totals(image_map(aids.image));
}

void note_image_digest(const ReadingAids& aids, RunReport* report)
{
    if (report == nullptr || aids.image.path.empty()) return;
    report->image_made = true;
    report->image_sha256 = aids.image.sha256;
}

bool finish_reading_aids(ReadingAids& aids)
{
    if (!aids.imaging) return true;
    aids.imaging = false;
    return finish_card_image(aids.image);
}
