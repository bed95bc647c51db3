#include "services/card_image.h"

#include <algorithm>

#include "services/area_state.h"
#include "services/console.h"
#include "services/file_store.h"

namespace {

constexpr std::uint64_t sector = 512;
// What the image gives up at a time when its full disk has no room left for the mapfile.
constexpr std::uint64_t map_room = 16 * 1024;
// How many times the image is cut back for the mapfile before the mapfile is given up.
constexpr int map_room_attempts = 16;

// Stores the mapfile as it stands, whole at every moment, even when the run is killed; false when it cannot.
bool store_map_file(CardImage& image)
{
    image.map_written_at = image.setup.clock->now();
    const RescueMap map = image_map(image);
    if (!store_whole_file(image.map_path, format_rescue_map(map, image.setup.heading))) return false;
    image.claimed = 0;
    for (const MapArea& area : map.areas)
        if (area.status == '+') image.claimed = area.pos + area.size;
    return true;
}

// Stores the mapfile as it stands; reports the first failure. A rewrite that succeeds makes good
// an earlier one that failed (a program held the file for a moment): the mapfile on disk is whole and current.
void write_map_file(CardImage& image)
{
    image.map_failed = !store_map_file(image);
    if (!image.map_failed || image.map_failure_reported) return;
    say("Cannot write mapfile '%s'.\n", image.map_path.c_str());
    image.map_failure_reported = true;
}

// Cuts the image back to its first `cut` bytes; the mapfile calls everything from there on untried.
void cut_image(CardImage& image, std::uint64_t cut)
{
    cut_status_map(image.stopped_map, cut);
    image.covered = cut;
    image.setup.set_size(image.file, cut);
}

// Writes the mapfile of an image stopped by its full disk. Where the disk has no room left for the
// mapfile, the image gives up some of its last bytes for it: the card still holds them, and without
// a mapfile nothing of the image could be trusted. Never below what the mapfile on the disk calls
// read, so that it stays true when the new one cannot be stored.
void write_stopped_map(CardImage& image)
{
    for (int attempt = 0; attempt < map_room_attempts; ++attempt) {
        if (store_map_file(image)) return;
        const std::uint64_t cut = image.covered > map_room ? (image.covered - map_room) / sector * sector : 0;
        if (cut < image.claimed || cut == image.covered) break;
        cut_image(image, cut);
    }
    write_map_file(image);
}

// Marks stored every area read whose records the scan has stored for good, all but `unstored`: called
// once the image's bytes and the records are on the storage device, it is what lets a mapfile say '+'.
void mark_stored(CardImage& image)
{
    StatusMap& map = image.write_failed ? image.stopped_map : image.reading;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unstored = image.unstored;
    std::sort(unstored.begin(), unstored.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stored;
    for (const auto& [pos, span] : map.spans) {
        if (span.status != static_cast<char>(AreaState::read)) continue;
        // The parts of the area that no unstored range covers.
        std::uint64_t from = pos;
        const std::uint64_t end = pos + span.size;
        for (const auto& [begin, until] : unstored) {
            if (until <= from) continue;
            if (begin >= end) break;
            if (begin > from) stored.emplace_back(from, begin);
            from = std::max(from, until);
            if (from >= end) break;
        }
        if (from < end) stored.emplace_back(from, end);
    }
    for (const auto& [from, to] : stored) set_status(map, from, to - from, static_cast<char>(AreaState::stored));
}

// Gives up on writing the image: it keeps only what lies before `cut`, which was written whole, and
// the mapfile calls everything from there on untried; `size` bytes from `pos` were being stored. The
// mapfile's areas as they stood are in `stopped_map`.
void stop_image(CardImage& image, std::uint64_t cut, std::uint64_t pos, std::uint64_t size)
{
    say("Cannot write image file.\n");
    image.write_failed = true;
    if (image.continued) {
        // The image holds the earlier run's bytes whole; of this run's, none is trusted.
        image.stopped_map = image.earlier;
        write_map_file(image);
        return;
    }
    cut_image(image, std::min(cut, image.covered));
    // The mapfile calls read only what is on the storage device...
    if (image.setup.sync(image.file))
        image.synced_until = image.covered;
    else
        cut_image(image, std::min(image.covered, image.synced_until));
    // ...and whose records are stored; when they cannot be, the mapfile is left as it was.
    if (image.store_records && !image.store_records(pos, size)) return;
    mark_stored(image);
    write_stopped_map(image);
}

// Writes `size` bytes at `pos` of the image, as many as fit: a full disk may refuse a large write
// whole while smaller ones still fit, so the rest is tried in ever smaller pieces, down to a sector.
// Returns how many bytes from `pos` on were written.
std::size_t write_what_fits(CardImage& image, std::uint64_t pos, const char* data, std::size_t size)
{
    std::size_t done = image.setup.write_at(image.file, pos, data, size);
    std::size_t piece = (size - done) / 2 / sector * sector;
    while (done < size && piece > 0) {
        const std::size_t tried = std::min(piece, size - done);
        const std::size_t got = image.setup.write_at(image.file, pos + done, data + done, tried);
        done += got;
        if (got < tried) piece = piece / 2 / sector * sector;
    }
    return done;
}

// Takes the `size` bytes at `data`, just stored at `pos` of the image, into its digest while the
// bytes come in order; one stored below what the digest holds ends that.
void digest_stored(CardImage& image, std::uint64_t pos, const void* data, std::size_t size)
{
    if (!image.digest_in_order) return;
    if (pos < image.digested) {
        image.digest_in_order = false;
        image.digest.state.reset();
        return;
    }
    // What lies between was skipped: zeros in the file, unless a later store fills it, which ends the order.
    sha256_add_zeros(image.digest, pos - image.digested);
    sha256_add(image.digest, data, size);
    image.digested = pos + size;
}

// Gives the finished, closed image its digest: from the bytes taken in order and the zeros that follow
// them up to its end, or when they did not come in order read back from the file.
void finish_digest(CardImage& image)
{
    if (image.digest_in_order && image.digested <= image.covered) {
        sha256_add_zeros(image.digest, image.covered - image.digested);
        image.sha256 = sha256_finish(image.digest);
        return;
    }
    image.digest.state.reset();
    // A whole card's image takes minutes to read: the terminal says why the run goes on. A closing
    // console leaves seconds, which go to what the run has to store, not to this.
    say_on_terminal("Reading the image back for its SHA-256...\n");
    image.sha256 = sha256_of_file(image.path, platform::closing_requested);
}

// Rewrites the mapfile when its interval has passed, once what it calls read is on the storage device
// and so are the records of it; `size` bytes from `pos` are being stored.
void refresh_map(CardImage& image, std::uint64_t pos, std::uint64_t size)
{
    if (image.setup.clock->now() - image.map_written_at < image.setup.map_interval) return;
    if (image.store_records && !image.store_records(pos, size)) {
        image.map_written_at = image.setup.clock->now();
        return;
    }
    if (!image.setup.sync(image.file)) {
        image.stopped_map = image_areas(image);
        stop_image(image, image.synced_until, pos, size);
        return;
    }
    image.synced_until = image.covered;
    mark_stored(image);
    write_map_file(image);
}

}  // namespace

bool create_card_image(const std::string& path, std::uint64_t length, bool length_known, CardImageSetup setup,
                       CardImage& image)
{
    CreateResult result = CreateResult::failed;
    image.file = platform::create_new_file("", path, result);
    if (image.file == nullptr) {
        const std::string reason = platform::last_error_text();
        say("Cannot create image file '%s'.\n", path.c_str());
        if (result == CreateResult::exists)
            say_on_terminal("The image '%s' exists: add --continue to go on from it, or name a new file.\n",
                            path.c_str());
        else
            say_on_terminal("Cannot create '%s': %s.\n", path.c_str(), reason.c_str());
        return false;
    }
    image.setup = std::move(setup);
    image.path = path;
    image.map_path = path + ".map";
    image.volume_length = length;
    image.length_known = length_known;
    // A new image is empty: the digest can follow its bytes from the first on.
    image.digest_in_order = image.setup.digest && sha256_start(image.digest);
    write_map_file(image);
    return true;
}

bool continue_card_image(const std::string& path, const RescueMap& map, std::uint64_t length, bool length_known,
                         CardImageSetup setup, CardImage& image)
{
    image.file = platform::open_existing_file("", path);
    if (image.file == nullptr) {
        say("Cannot continue image file '%s'.\n", path.c_str());
        return false;
    }
    image.setup = std::move(setup);
    image.path = path;
    image.map_path = path + ".map";
    image.volume_length = length;
    image.length_known = length_known;
    // The image holds an earlier run's bytes: its digest is read back from it at the end.
    image.earlier = status_map_of(map);
    image.continued = true;
    image.covered = status_map_end(image.earlier);
    image.furthest = image.covered;
    image.synced_until = image.covered;
    image.map_written_at = image.setup.clock->now();
    return true;
}

void image_store(CardImage& image, std::uint64_t pos, const void* data, std::size_t size)
{
    if (size == 0 || image.write_failed) return;
    // A later pass fills in an area that the image has already passed.
    const bool inside = pos + size <= image.covered;
    const std::size_t written = write_what_fits(image, pos, static_cast<const char*>(data), size);
    if (written == size) {
        digest_stored(image, pos, data, size);
        return;
    }
    // The mapfile keeps what it gives now; of bytes that could be written only in part, the whole sectors count.
    image.stopped_map = image_areas(image);
    const std::uint64_t landed = (pos + written) / sector * sector;
    if (landed > pos) {
        mark_status(image.stopped_map, pos, landed - pos, static_cast<char>(AreaState::read));
        image.covered = std::max(image.covered, landed);
    }
    image.furthest = std::max(image.furthest, pos + size);
    // The rest of an area inside keeps its status; the image is not cut back over it.
    stop_image(image, inside ? image.covered : std::max(landed, pos - pos % sector), pos, size);
}

void image_note_marked(CardImage& image, std::uint64_t pos, std::uint64_t size, bool stored)
{
    if (size == 0) return;
    image.furthest = std::max(image.furthest, pos + size);
    if (image.write_failed) return;
    image.covered = std::max(image.covered, pos + size);
    refresh_map(image, pos, stored ? size : 0);
}

StatusMap image_areas(const CardImage& image)
{
    if (image.write_failed) return image.stopped_map;
    // The earlier mapfile's statuses are states of the same name.
    StatusMap areas = image.earlier;
    for (const auto& [pos, span] : image.reading.spans)
        if (span.status != static_cast<char>(AreaState::image_lost)) mark_status(areas, pos, span.size, span.status);
    return areas;
}

bool finish_card_image(CardImage& image)
{
    if (image.file == nullptr) return false;
    if (!image.write_failed) {
        // Unreadable sectors at the end are zeros too: the image is as long as what was handled.
        if (!image.setup.set_size(image.file, image.covered)) {
            image.stopped_map = image_areas(image);
            std::uint64_t written = 0;
            for (const auto& [pos, span] : image.stopped_map.spans)
                if (span.status == '+' || span.status == static_cast<char>(AreaState::read)) written = pos + span.size;
            stop_image(image, written, image.covered, 0);
        } else if (!image.setup.sync(image.file)) {
            image.stopped_map = image_areas(image);
            stop_image(image, image.synced_until, image.covered, 0);
        }
    }
    const bool closed = platform::close_file(image.file);
    image.file = nullptr;
    if (!closed && !image.write_failed) {
        say("Cannot write image file.\n");
        image.stopped_map = image_areas(image);
        image.write_failed = true;
    }
    // The bytes are on the storage device, or cut off, and the scan has stored what it could.
    mark_stored(image);
    write_map_file(image);
    if (image.setup.digest && !image.write_failed) finish_digest(image);
    return !image.write_failed && !image.map_failed;
}

RescueMap image_map(const CardImage& image)
{
    StatusMap spans;
    for (const auto& [pos, span] : image_areas(image).spans)
        mark_status(spans, pos, span.size, map_status(static_cast<AreaState>(span.status)));
    std::uint64_t end = std::max(image.furthest, image.covered);
    if (image.length_known) end = std::max(end, image.volume_length);
    if (end > image.covered) mark_status(spans, image.covered, end - image.covered, '?');
    RescueMap map;
    map.areas = map_areas_of(spans);
    map.current_pos = image.covered;
    // Finished once nothing is left to try: every area read, or failed alone.
    const bool finished = std::all_of(map.areas.begin(), map.areas.end(),
                                      [](const MapArea& area) { return area.status == '+' || area.status == '-'; });
    map.current_status = finished ? '+' : '?';
    map.current_pass = 1;
    return map;
}
