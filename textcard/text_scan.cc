#include "textcard/text_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "services/card_image.h"
#include "services/card_reader.h"
#include "services/console.h"
#include "services/dates.h"
#include "textcard/candidate_bytes.h"
#include "textcard/line_checksum.h"
#include "textcard/torn_line.h"
#include "services/card_watch.h"
#include "services/io_buffer.h"
#include "services/read_ahead.h"
#include "services/read_passes.h"
#include "services/reading_map.h"

// The scan works as if it read the volume as a byte stream: one byte per iteration
// while looking for the lead-in "20", then the rest of a candidate line as one bounded
// line read. It reads whole blocks instead and walks them, counting bytes exactly as
// those single reads would, since the progress line follows that count. Within a block it
// looks for lead-ins sixteen bytes at a time, and only a candidate that the block's end
// may cut waits for the next block.
//
// Areas that could not be read split the volume into segments, each walked as if the volume
// ended with it. Where such an area may still be read by a later pass, the bytes on either side
// of it are held, not walked: the iteration its end cuts, and the bytes after it up to the first
// place where every way of walking into them meets (right after a line feed, or after 100 bytes
// without a '2'). The bytes a later pass reads are walked joined with them, so a line across the
// edge of an earlier area is found once, as in one walk over the bytes that could be read; what
// is still held when the reading ends is walked as the edge of its segment.

namespace {

constexpr std::size_t lead_in_length = 2;
// A bounded line read takes at most this many bytes: up to and including a line feed.
constexpr std::size_t remainder_capacity = 99;
// Everything one candidate can take from its '2' on.
constexpr std::size_t candidate_span = lead_in_length + remainder_capacity;
// Of a record line only its 36 bytes after the lead-in are measured...
constexpr std::size_t remainder_length = 36;
// ...and only the first 34 of them checked as hexadecimal digits.
constexpr std::size_t hex_body_length = 34;
// Accepted lines are collected and handed to the day file in pieces of about this size. Each
// write call costs the file system a fixed share beside its bytes (a third of the scan's
// system time with pieces of 64 KiB), so the pieces are large.
constexpr std::size_t write_chunk = std::size_t{1} << 20;
// Room before the block that each read fills, for the unwalked tail of the block before:
// whole pages, so that every full block is read to a page boundary.
constexpr std::size_t tail_room = (candidate_span + io_buffer_alignment - 1) / io_buffer_alignment * io_buffer_alignment;

// A head held after an area not read yet ends at its first meeting place, or here at the latest, so
// that hostile bytes cannot make it grow without bound.
constexpr std::size_t head_limit = 64 * 1024;
// Bytes asked of the card per read in the later passes, at least.
constexpr std::size_t later_block = std::size_t{1} << 20;
// Bytes in a row without a '2' after which every walk starts an iteration at the next byte: no
// candidate reaches further than this.
constexpr std::size_t twoless_span = candidate_span - 1;


// The part of the volume read so far and not yet walked, refilled block by block.
// Sectors that cannot be read split the volume into segments; a segment's bytes are
// walked as if the volume ended with them, so no candidate line spans a gap.
struct VolumeWindow {
    ReadAhead* reader = nullptr;
    std::size_t block_size = 0;
    // Two buffers of tail_room, one block, and tail_room again for reads after a short one:
    // the block is walked in one while the next is read into the other.
    IoBuffer buffers[2];
    unsigned char* bytes = nullptr; // the bytes of the buffer walked
    unsigned char* other = nullptr; // the bytes of the other buffer
    bool reading_ahead = false;     // the next block is being read into the other buffer
    std::size_t begin = 0;          // next byte to walk
    std::size_t end = 0;            // one past the last byte read
    bool segment_ended = false;     // no more bytes follow in this segment
    bool volume_ended = false;      // ... and no segment follows it
    bool interrupted = false;       // the operator stopped the scan; taken as the end of the volume
    std::uint64_t gap_bytes = 0;    // the unreadable bytes that end this segment
    std::function<bool()> interrupt_check;
    std::uint64_t end_pos = 0;      // volume offset of the byte after the last one read
    bool right_open = false;        // the segment ends where an area not read yet starts
    bool left_open = false;         // the segment starts where an area not read yet ends
    bool tail_held = false;         // the end of the segment is held already
    bool binary_seen = false;       // a sector read started with QelD records: a binary card read as a text-log one
};

// Bytes next to an area not read yet, held until what lies on its other side is known.
struct Fragment {
    std::string bytes;
    bool left_open = false;   // what lies before it is not known, so neither is where its iterations start
    bool right_open = false;  // it ends where an area not read yet starts; else the bytes after it are walked
};

// Everything one scan carries from iteration to iteration.
struct ScanState {
    const TextScanSetup* setup = nullptr;
    DayRange days;                     // the days whose lines are stored
    std::uint64_t counted_bytes = 0;   // advances as the single reads would; feeds only the progress line
    std::int32_t shown_figure = 0;     // the last mebibyte figure printed
    ProgressLine* progress = nullptr;  // where each new figure goes
    const CardReader* reader = nullptr; // ...with the reader's state, which a terminal line shows
    bool later_walk = false;           // walking bytes of a later pass, which the progress line does not count
    OutputFile* day_file = nullptr;    // the open day file, or none
    WrittenDayFile* followed = nullptr; // what is noted of the open day file's lines, or nothing
    std::int32_t open_day = 0;         // the day (YYYYMMDD) of the open day file
    IoBuffer pending = make_io_buffer(write_chunk + lead_in_length + remainder_length);
    std::size_t pending_size = 0;      // accepted lines not yet handed to the day file: the first bytes of `pending`
    bool verify_crc = false;           // checksums are checked: for --check-crc or for a report written out
    std::size_t report_file = 0;       // the report's entry of the open day file
    std::int64_t found = 0;            // well-formed lines of any date
    std::int64_t in_range = 0;
    std::int64_t written = 0;          // lines that reached the day files whole
    std::int64_t crc_mismatches = 0;   // in-range lines whose checksum does not match
    std::uint64_t last_date_digits = 0;  // the six date bytes of the last line looked up, or 0
    std::int32_t last_day = 0;           // ...and their day (YYYYMMDD), 0 when no valid date
    std::int32_t earliest_day = 0;       // the earliest and latest valid days looked up, 0 before the first
    std::int32_t latest_day = 0;
    std::map<std::uint64_t, Fragment> fragments;  // what is held next to areas not read yet, by volume offset
    // While the head of a segment is gathered, before it is held as a fragment: where it starts. Reads made
    // meanwhile must not let a mapfile call its bytes stored.
    std::uint64_t head_start = std::numeric_limits<std::uint64_t>::max();
    std::string day_name;              // the name of the open day file
    std::set<std::string> ends_checked; // the day files whose end was checked for a torn line in this scan
    bool syncing = false;              // an image is made: its mapfile may call an area read only once its lines are stored
    std::set<std::string> unsynced;    // ...and the day files closed since they were last forced onto the storage device
    bool store_failed = false;         // lines could not be written when they were stored for the image's mapfile
    const VolumeWindow* window = nullptr;  // the window the lines considered lie in, for where they lie on the card
};

// The volume offset of the window's byte `index`.
std::uint64_t offset_in_volume(const VolumeWindow& window, std::size_t index)
{
    return window.end_pos - (window.end - index);
}

// Holds `bytes` from volume offset `pos`.
void hold_fragment(ScanState& scan, std::uint64_t pos, std::string bytes, bool left_open, bool right_open)
{
    scan.fragments[pos] = Fragment{std::move(bytes), left_open, right_open};
}

// Makes at least `wanted` unwalked bytes of the segment available unless it ends first; returns how many are.
std::size_t make_available(VolumeWindow& window, std::size_t wanted)
{
    if (window.end - window.begin >= wanted || window.segment_ended) return window.end - window.begin;
    // The unwalked tail (shorter than `wanted`) goes right before the block start, so that the
    // read after it starts on a page boundary: in the other buffer when the next block is being
    // read into it already, else in this one, which then stays warm in the processor's cache.
    const std::size_t rest = window.end - window.begin;
    if (window.reading_ahead) {
        std::memcpy(window.other + tail_room - rest, window.bytes + window.begin, rest);
        std::swap(window.bytes, window.other);
        window.reading_ahead = false;
    } else {
        std::memmove(window.bytes + tail_room - rest, window.bytes + window.begin, rest);
    }
    window.begin = tail_room - rest;
    window.end = tail_room;
    while (window.end - window.begin < wanted && !window.segment_ended) {
        // Ctrl-C is taken between blocks: what was read is still walked, and the files close whole.
        // A candidate line in the middle of its read is read to its full length first and judged,
        // and the scan stops right after it, so that a stop never cuts a line.
        if (!window.interrupted && window.interrupt_check && window.interrupt_check()) window.interrupted = true;
        if (window.interrupted && window.end == window.begin) {
            window.volume_ended = window.segment_ended = true;
            break;
        }
        const CardReader& reader = *window.reader->reader;
        const std::uint64_t at = reader.position;
        const CardPiece piece = read_card_ahead(*window.reader, window.bytes + window.end, window.block_size);
        // Looked for until seen once: a card of lines costs a byte's test per sector.
        if (!window.binary_seen) window.binary_seen = binary_records_among(window.bytes + window.end, at, piece.bytes);
        window.end += piece.bytes;
        window.end_pos = at + piece.bytes;
        window.gap_bytes = piece.skipped;
        window.volume_ended = piece.end;
        window.segment_ended = piece.skipped != 0 || piece.end;
        // A gap that a later pass may read, or the end of what a card that stopped answering gave.
        window.right_open = (piece.skipped != 0 && !piece.skipped_for_good) || (piece.end && (reader.gone || reader.stopped));
    }
    // The other buffer is free now: the next block is read into it while this one is walked.
    if (!window.segment_ended && !window.interrupted)
        window.reading_ahead = read_ahead(*window.reader, window.other + tail_room, window.block_size);
    return window.end - window.begin;
}

// Prints the progress figure of an iteration that starts with `counted` bytes counted.
// An iteration counts at most 101 bytes, so the figure steps by one at most; catching
// up after walking many iterations at once prints each figure once, in order, as
// checking before every single iteration would.
void show_progress(ScanState& scan, std::uint64_t counted)
{
    if (scan.later_walk) return;
    const auto figure = static_cast<std::int32_t>(counted >> 20);
    while (scan.shown_figure < figure) {
        ++scan.shown_figure;
        progress_step(*scan.progress, *scan.reader, counted, scan.shown_figure);
    }
}

// Steps over the unreadable bytes that ended the segment, to the next segment.
void start_next_segment(ScanState& scan, VolumeWindow& window)
{
    scan.counted_bytes += window.gap_bytes;
    window.gap_bytes = 0;
    window.segment_ended = false;
    window.left_open = window.right_open;
    window.right_open = false;
    window.tail_held = false;
    // The progress line moves on through a long unreadable stretch too.
    show_progress(scan, scan.counted_bytes);
}

// True when each of the eight bytes of `w` is '0'..'9' or 'A'..'F'. Each range test adds a
// constant that carries a byte into its high bit exactly when it reaches the range's bound;
// bytes of 0x80 and more are refused first, so no addition carries into the next byte.
bool all_upper_hex(std::uint64_t w)
{
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = ones * 0x80;
    if ((w & highs) != 0) return false;
    const auto at_least = [w](unsigned bound) { return w + ones * (0x80 - bound); };
    const std::uint64_t digit = at_least('0') & ~at_least('9' + 1);
    const std::uint64_t letter = at_least('A') & ~at_least('F' + 1);
    return ((digit | letter) & highs) == highs;
}

// True when the first 34 bytes of `remainder` are upper-case hexadecimal digits, checked eight at a time.
bool has_hex_body(const unsigned char* remainder)
{
    static_assert(hex_body_length == 34);
    for (const std::size_t at : {0, 8, 16, 24, 26}) {
        std::uint64_t w;
        std::memcpy(&w, remainder + at, sizeof w);
        if (!all_upper_hex(w)) return false;
    }
    return true;
}

// Counts the first `lines` collected lines as written, in the scan and in the report's entry of the open day file.
void count_written_lines(ScanState& scan, std::size_t lines)
{
    scan.written += static_cast<std::int64_t>(lines);
    RunReport* report = scan.setup->report;
    if (report == nullptr) return;
    report->files[scan.report_file].records += static_cast<std::int64_t>(lines);
    // Every collected line starts with its stamp.
    ReportFile& file = report->files[scan.report_file];
    for (std::size_t i = 0; i < lines; ++i) {
        note_written_stamp(*report, scan.pending.data() + i * appended_line_length);
        note_file_stamp(file, scan.pending.data() + i * appended_line_length);
    }
}

// Hands the collected lines to the open day file; false when they could not all be written. Only the
// lines that reached the file whole count as written.
bool flush_day_file(ScanState& scan)
{
    if (scan.pending_size == 0) return true;
    const std::size_t kept = scan.setup->write_day_file(scan.day_file, scan.pending.data(), scan.pending_size);
    count_written_lines(scan, std::min(kept, scan.pending_size) / appended_line_length);
    const bool written = kept == scan.pending_size;
    scan.pending_size = 0;
    return written;
}

// Writes what is collected and closes the open day file, if any; false when a line may be lost.
bool close_day_file(ScanState& scan)
{
    if (scan.day_file == nullptr) return true;
    const bool written = flush_day_file(scan);
    const bool closed = scan.setup->close_day_file(scan.day_file);
    scan.day_file = nullptr;
    if (scan.syncing) scan.unsynced.insert(scan.day_name);
    return written && closed;
}

// Gives up on the open day file after a failed write, noted in the report as that file's unless
// `report_entry_set` is false; always false, for the caller to return.
bool report_write_failure(ScanState& scan, bool report_entry_set = true)
{
    if (report_entry_set && scan.setup->report != nullptr && scan.day_file != nullptr)
        scan.setup->report->files[scan.report_file].write_failed = true;
    close_day_file(scan);
    say("Cannot write output file.\n");
    return false;
}

// Cuts the bytes of a torn last line off the day file `name`, just opened, before anything is appended
// to it, and says so; false when they could not be cut. A file that cannot be read back is appended to
// as it is.
bool cut_torn_line(ScanState& scan, const std::string& name)
{
    const TextScanSetup& setup = *scan.setup;
    std::uint64_t length = 0;
    if (!setup.day_file_length(scan.day_file, length) || length == 0) return true;
    std::uint64_t torn = 0;
    if (!find_torn_line(setup.directory, name, length, torn) || torn == 0) return true;
    // One step that leaves the file whole, cut or not, whenever the run may be killed.
    if (!setup.cut_day_file(scan.day_file, length - torn)) return false;
    say("Cut %llu bytes of a torn last line from %s.\n", static_cast<unsigned long long>(torn), name.c_str());
    return true;
}

// Appends the accepted line "20" + `remainder` to the day file of `date_text`, the day `day`, opening
// that file when the line's day differs from the open one's; false after printing why not. Days are told
// apart by their digits: in a zone that skipped a day, two days can share one local midnight.
bool store_line(ScanState& scan, const unsigned char* remainder, const char* date_text, std::int32_t day)
{
    if (scan.store_failed) return report_write_failure(scan);
    if (scan.day_file == nullptr || day != scan.open_day) {
        if (!close_day_file(scan)) {
            say("Cannot write output file.\n");
            return false;
        }
        const std::string name = std::string(date_text, 8) + ".txt";
        scan.day_file = scan.setup->open_day_file(scan.setup->directory, name);
        if (scan.day_file == nullptr) {
            say("Cannot open output file.\n");
            return false;
        }
        scan.open_day = day;
        if (scan.syncing) scan.day_name = name;
        // Checked the first time the scan opens the file: later it ends with the scan's own whole lines.
        if (scan.ends_checked.insert(name).second && !cut_torn_line(scan, name))
            return report_write_failure(scan, false);
        if (WrittenDayFiles* written = scan.setup->written; written != nullptr) {
            std::uint64_t length = 0;
            const bool length_known = scan.setup->day_file_length(scan.day_file, length);
            scan.followed = follow_opened_day_file(*written, name, length_known, length);
        }
        if (scan.setup->report != nullptr) {
            scan.report_file = report_file_index(*scan.setup->report, name);
            scan.setup->report->files[scan.report_file].day_file = true;
        }
    }
    char* line = scan.pending.data() + scan.pending_size;
    std::memcpy(line, date_text, lead_in_length);
    std::memcpy(line + lead_in_length, remainder, remainder_length);
    static_assert(lead_in_length + remainder_length == appended_line_length);
    if (scan.followed != nullptr) note_appended_line(*scan.followed, remainder);
    scan.pending_size += lead_in_length + remainder_length;
    if (scan.pending_size >= write_chunk && !flush_day_file(scan)) return report_write_failure(scan);
    return true;
}

// Takes the day of the remainder's date digits `digits` (its first six bytes) as the last one looked up.
void look_up_date(ScanState& scan, std::uint64_t digits, const unsigned char* remainder)
{
    char date_text[9] = "20";
    std::memcpy(date_text + 2, remainder, 6);
    date_text[8] = '\0';
    scan.last_date_digits = digits;
    scan.last_day = day_number(date_text);
    // Lines come in runs of one date, so this runs seldom: the span of the card's dates costs nothing per line.
    if (scan.last_day != 0) {
        if (scan.earliest_day == 0 || scan.last_day < scan.earliest_day) scan.earliest_day = scan.last_day;
        scan.latest_day = std::max(scan.latest_day, scan.last_day);
    }
}

// Checks the checksum of an in-range line of the day `day` when asked, and stores it when it
// passes; false after a failure was printed.
bool accept_line(ScanState& scan, const unsigned char* remainder, std::int32_t day)
{
    ++scan.in_range;
    if (scan.verify_crc && !line_checksum_matches(remainder)) {
        ++scan.crc_mismatches;
        if (scan.setup->check_crc) return true;
    }
    char date_text[9] = "20";
    std::memcpy(date_text + 2, remainder, 6);
    date_text[8] = '\0';
    if (RunReport* report = scan.setup->report; report != nullptr && scan.window != nullptr) {
        const std::size_t index = static_cast<std::size_t>(remainder - scan.window->bytes) - lead_in_length;
        note_record_place(*report, offset_in_volume(*scan.window, index));
    }
    return store_line(scan, remainder, date_text, day);
}

// Judges a remainder of the right length whose 34 digits are known to be hexadecimal, and
// stores it when it passes; false after a failure was printed. Kept small: the walk runs it for
// every line, and most lines of a card lie outside the range.
inline bool consider_hex_line(ScanState& scan, const unsigned char* remainder)
{
    // Lines come in runs of one date, so the last date looked up is the likely one. The
    // remainder has 36 bytes, so its first eight can be taken in one load.
    std::uint64_t digits;
    std::memcpy(&digits, remainder, sizeof digits);
    digits &= 0xFFFFFFFFFFFF;
    if (digits != scan.last_date_digits) [[unlikely]] look_up_date(scan, digits, remainder);
    const std::int32_t day = scan.last_day;
    if (day == 0) return true;
    ++scan.found;
    if (day < scan.days.first || day > scan.days.last) return true;
    return accept_line(scan, remainder, day);
}

// Checks a remainder of the right length and stores it when it passes; false after a failure was printed.
bool consider_line(ScanState& scan, const unsigned char* remainder)
{
    return !has_hex_body(remainder) || consider_hex_line(scan, remainder);
}

// Walks the iterations over the bytes before the next '2' in the window, one byte each;
// true when a '2' is next.
bool skip_to_lead_in(ScanState& scan, VolumeWindow& window)
{
    const unsigned char* from = window.bytes + window.begin;
    const std::size_t available = window.end - window.begin;
    // In a run of record lines the next '2' is the very next byte.
    const auto* two = available != 0 && from[0] == '2'
                          ? from
                          : static_cast<const unsigned char*>(std::memchr(from, '2', available));
    const std::size_t skipped = two != nullptr ? static_cast<std::size_t>(two - from) : available;
    scan.counted_bytes += skipped;
    window.begin += skipped;
    // Those bytes were all read, so another iteration follows and starts here.
    show_progress(scan, scan.counted_bytes);
    return two != nullptr;
}

// The position of the first byte `value` among the 36 bytes at `p`, or 36 when there is none:
// eight bytes at a time (the last word overlaps the one before), where the carry trick finds
// the lowest byte equal to `value` in a word exactly.
std::size_t first_of_36(const unsigned char* p, unsigned char value)
{
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = ones * 0x80;
    for (const std::size_t at : {0, 8, 16, 24, 28}) {
        std::uint64_t w;
        std::memcpy(&w, p + at, sizeof w);
        w ^= ones * value;
        const std::uint64_t found = (w - ones) & ~w & highs;
        if (found != 0) return at + static_cast<std::size_t>(std::countr_zero(found)) / 8;
    }
    return remainder_length;
}

enum class Step { go_on, segment_ended, failed };

// What the bounded line read after a lead-in takes.
struct RemainderRead {
    std::size_t consumed = 0;  // bytes read: up to and including a line feed, at most 99
    std::size_t length = 0;    // the string length of what was read: the bytes before its first NUL
    bool meets_end = false;    // the read stopped short at the end of the segment
};

// Reads the remainder at `remainder`, of which `limit` bytes (at most 99) are left in the segment.
RemainderRead read_remainder(const unsigned char* remainder, std::size_t limit)
{
    RemainderRead read;
    // A record line's line feed and any NUL lie among its first 36 bytes, which are looked at
    // eight at a time; the rest of the read's reach only when no line feed is there.
    const bool near_in_reach = limit >= remainder_length;
    read.consumed = limit;
    bool found_line_feed = false;
    if (near_in_reach) {
        const std::size_t at = first_of_36(remainder, '\n');
        found_line_feed = at < remainder_length;
        if (found_line_feed) read.consumed = at + 1;
    }
    if (!found_line_feed) {
        const std::size_t from = near_in_reach ? remainder_length : 0;
        const auto* line_feed = static_cast<const unsigned char*>(std::memchr(remainder + from, '\n', limit - from));
        found_line_feed = line_feed != nullptr;
        if (found_line_feed) read.consumed = static_cast<std::size_t>(line_feed - remainder) + 1;
    }
    // Short of its capacity without a line feed, the read stopped at the end of the segment.
    read.meets_end = !found_line_feed && read.consumed < remainder_capacity;
    // The remainder is measured as a string: bytes after a NUL are consumed but not counted.
    read.length = read.consumed;
    if (near_in_reach && read.consumed <= remainder_length) {
        read.length = std::min(read.consumed, first_of_36(remainder, '\0'));
    } else if (const void* nul = std::memchr(remainder, '\0', read.consumed); nul != nullptr) {
        read.length = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - remainder);
    }
    return read;
}

// True when the iteration of the '2' at `lead_in`, of which `available` bytes are left in the segment, meets its end.
bool meets_end(const unsigned char* lead_in, std::size_t available)
{
    if (available < lead_in_length) return true;
    if (lead_in[1] != '0') return false;
    return read_remainder(lead_in + lead_in_length, std::min(available - lead_in_length, remainder_capacity)).meets_end;
}

// Runs the iteration whose first byte, the next in the window, is a '2'.
Step scan_candidate(ScanState& scan, VolumeWindow& window)
{
    const std::size_t available = make_available(window, candidate_span);
    const unsigned char* lead_in = window.bytes + window.begin;
    scan.window = &window;
    if (window.right_open && window.segment_ended && available < candidate_span && meets_end(lead_in, available)) {
        // Cut by an area not read yet: held until that area is read, or known unreadable.
        hold_fragment(scan, offset_in_volume(window, window.begin),
                      std::string(reinterpret_cast<const char*>(lead_in), available), false, true);
        scan.counted_bytes += available;
        window.begin = window.end;
        window.tail_held = true;
        return Step::segment_ended;
    }
    scan.counted_bytes += 1;
    if (available == 1) {
        // The read after the '2' meets the end of the segment.
        scan.counted_bytes += 1;
        window.begin += 1;
        return Step::segment_ended;
    }
    // The byte after a '2' is consumed whatever it is, so "220" holds no lead-in.
    scan.counted_bytes += 1;
    window.begin += lead_in_length;
    if (lead_in[1] != '0') return Step::go_on;

    const unsigned char* remainder = lead_in + lead_in_length;
    const RemainderRead read = read_remainder(remainder, std::min(available - lead_in_length, remainder_capacity));
    scan.counted_bytes += read.length;
    window.begin += read.consumed;
    if (read.length == remainder_length && !consider_line(scan, remainder)) return Step::failed;
    return read.meets_end ? Step::segment_ended : Step::go_on;
}

// The number of '2's right before `at`, back to `from` at most.
std::size_t twos_before(const unsigned char* from, const unsigned char* at)
{
    std::size_t count = 0;
    while (at - count > from && at[-1 - static_cast<std::ptrdiff_t>(count)] == '2') ++count;
    return count;
}

// The first lead-in that starts in [from, to), where `from` starts an iteration, or `to` when
// none does. A '2' consumes the byte after it, so a "20" is a lead-in only when the run of '2's
// it ends, counted from `from` on, is of odd length: "220" holds none, "2220" does. Reads up to
// the search's overread past `to`.
const unsigned char* find_lead_in(const unsigned char* from, const unsigned char* to)
{
    for (;;) {
        const unsigned char* pair = candidate_bytes::find_20(from, to);
        if (pair == to || twos_before(from, pair) % 2 == 0) return pair;
        // That '2' was the byte after another; the '0' after it starts the next iteration.
        from = pair + 1;
    }
}

// The iteration start nearest before `to`, or `to` itself, for a walk from `from` that meets no
// lead-in before `to`: a '2' right before `to` that starts an iteration takes `to` with it.
const unsigned char* last_iteration_start(const unsigned char* from, const unsigned char* to)
{
    return twos_before(from, to) % 2 == 1 ? to - 1 : to;
}

// The walk's reach past a lead-in's start that the fast walk needs in the window: a candidate's
// span, which also covers what the search reads past its last start position.
constexpr std::size_t fast_reach = candidate_span;
static_assert(candidate_bytes::search_overread <= fast_reach);

// Runs the iterations whose candidates lie wholly in the window, without reading: from the next
// byte up to an iteration start less than a candidate's span before the window's end. The
// counting, the progress line and the lines found are those of the single iterations.
Step walk_window(ScanState& scan, VolumeWindow& window)
{
    if (window.end - window.begin <= fast_reach) return Step::go_on;
    const unsigned char* at = window.bytes + window.begin;
    scan.window = &window;
    // Lead-ins before this have a candidate's span after them in the window.
    const unsigned char* const reach_end = window.bytes + window.end - fast_reach;
    std::uint64_t counted = scan.counted_bytes;
    Step step = Step::go_on;
    while (at < reach_end) {
        // In a run of record lines the next lead-in starts at the very next byte.
        const unsigned char* lead_in = at[0] == '2' && at[1] == '0' ? at : find_lead_in(at, reach_end);
        if (lead_in == reach_end) {
            const unsigned char* stop = last_iteration_start(at, reach_end);
            counted += static_cast<std::uint64_t>(stop - at);
            at = stop;
            break;
        }
        counted += static_cast<std::uint64_t>(lead_in - at);
        // The candidate's iteration starts here.
        show_progress(scan, counted);
        counted += lead_in_length;
        const unsigned char* remainder = lead_in + lead_in_length;
        if (candidate_bytes::is_plain_record_line(remainder)) {
            counted += remainder_length;
            at = remainder + remainder_length;
            if (!consider_hex_line(scan, remainder)) {
                step = Step::failed;
                break;
            }
            continue;
        }
        const RemainderRead read = read_remainder(remainder, remainder_capacity);
        counted += read.length;
        at = remainder + read.consumed;
        if (read.length == remainder_length && !consider_line(scan, remainder)) {
            step = Step::failed;
            break;
        }
    }
    scan.counted_bytes = counted;
    window.begin = static_cast<std::size_t>(at - window.bytes);
    return step;
}

// The length of the first `size` bytes of a head up to its meeting place, right after its first line
// feed or after `twoless_span` bytes in a row without a '2' (`since_two` carries the count of such
// bytes from the bytes before); false, with `size`, when there is none among them.
bool find_meeting_place(const unsigned char* data, std::size_t size, std::size_t& since_two, std::size_t& length)
{
    for (std::size_t i = 0; i < size; ++i) {
        since_two = data[i] == '2' ? 0 : since_two + 1;
        if (data[i] == '\n' || since_two >= twoless_span) {
            length = i + 1;
            return true;
        }
    }
    length = size;
    return false;
}

// Holds the bytes at the start of a segment after an area not read yet, up to their meeting place
// or the segment's end; the walk goes on after them.
void hold_head(ScanState& scan, VolumeWindow& window)
{
    // The segment's first bytes are read before its offset is known.
    make_available(window, 1);
    const std::uint64_t start = offset_in_volume(window, window.begin);
    std::string held;
    std::size_t since_two = 0;
    scan.head_start = start;
    for (;;) {
        const std::size_t available = make_available(window, 1);
        if (available == 0) {
            // The whole segment is held; it is also the segment's end.
            scan.head_start = std::numeric_limits<std::uint64_t>::max();
            hold_fragment(scan, start, std::move(held), true, window.right_open);
            window.tail_held = true;
            return;
        }
        std::size_t length = 0;
        const std::size_t room = head_limit - held.size();
        const bool met = find_meeting_place(window.bytes + window.begin, std::min(available, room), since_two, length);
        held.append(reinterpret_cast<const char*>(window.bytes + window.begin), length);
        window.begin += length;
        scan.counted_bytes += length;
        if (met || held.size() >= head_limit) {
            scan.head_start = std::numeric_limits<std::uint64_t>::max();
            hold_fragment(scan, start, std::move(held), true, false);
            return;
        }
    }
}

// Ends the walk of a segment: where it ends at an area not read yet and nothing of its end is held, its
// last iteration ended right at that area, and the next byte after it is noted to start one.
void end_segment(ScanState& scan, VolumeWindow& window)
{
    if (window.right_open && !window.tail_held) hold_fragment(scan, window.end_pos, std::string(), false, true);
    window.tail_held = true;
}

// Walks `size` bytes from volume offset `pos`, whose first byte starts an iteration, as a segment
// of their own; with `right_open` the iteration their end cuts is held. False after a failure was printed.
bool walk_bytes(ScanState& scan, std::uint64_t pos, const unsigned char* data, std::size_t size, bool right_open)
{
    // The progress line follows the first pass, which passed these bytes already.
    const std::uint64_t counted = scan.counted_bytes;
    scan.later_walk = true;
    VolumeWindow window;
    window.bytes = const_cast<unsigned char*>(data);
    window.end = size;
    window.end_pos = pos + size;
    window.segment_ended = window.volume_ended = true;
    window.right_open = right_open;
    Step step = Step::go_on;
    while (step == Step::go_on && make_available(window, 1) != 0) {
        step = walk_window(scan, window);
        if (step == Step::go_on && skip_to_lead_in(scan, window)) step = scan_candidate(scan, window);
    }
    scan.later_walk = false;
    scan.counted_bytes = counted;
    if (step == Step::failed) return false;
    end_segment(scan, window);
    return true;
}

// Walks the bytes `run` from volume offset `pos`: held when nothing is known before them (`left_open`)
// up to their meeting place, and walked from there; false after a failure was printed.
bool walk_run(ScanState& scan, std::uint64_t pos, const std::string& run, bool left_open, bool right_open)
{
    const auto* data = reinterpret_cast<const unsigned char*>(run.data());
    std::size_t from = 0;
    if (left_open) {
        std::size_t since_two = 0;
        const bool met = find_meeting_place(data, std::min(run.size(), head_limit), since_two, from);
        if (!met && from == run.size()) {
            hold_fragment(scan, pos, run, true, right_open);
            return true;
        }
        hold_fragment(scan, pos, run.substr(0, from), true, false);
    }
    return walk_bytes(scan, pos + from, data + from, run.size() - from, right_open);
}

// Walks `size` bytes that a later pass read at volume offset `pos`, joined with what is held on either side.
bool walk_later_piece(ScanState& scan, const CardReader& reader, std::uint64_t pos, const unsigned char* data,
                      std::size_t size)
{
    std::string run;
    std::uint64_t run_start = pos;
    bool left_open = pos != reader.start;
    // What is held before: it ends right here, and where an area not read yet started.
    auto before = scan.fragments.upper_bound(pos);
    if (before != scan.fragments.begin()) {
        --before;
        if (before->second.right_open && before->first + before->second.bytes.size() == pos) {
            run = std::move(before->second.bytes);
            run_start = before->first;
            left_open = before->second.left_open;
            scan.fragments.erase(before);
        }
    }
    run.append(reinterpret_cast<const char*>(data), size);
    const std::uint64_t end = pos + size;
    bool right_open = !(reader.length_known && end >= reader.length);
    if (const auto after = scan.fragments.find(end); after != scan.fragments.end() && after->second.left_open) {
        run += after->second.bytes;
        right_open = after->second.right_open;
        scan.fragments.erase(after);
    }
    return walk_run(scan, run_start, run, left_open, right_open);
}

// Walks everything still held, each as the edge of its segment: the areas next to it were not read.
bool walk_held_fragments(ScanState& scan)
{
    std::map<std::uint64_t, Fragment> held;
    held.swap(scan.fragments);
    for (const auto& [pos, fragment] : held) {
        const auto* data = reinterpret_cast<const unsigned char*>(fragment.bytes.data());
        if (!walk_bytes(scan, pos, data, fragment.bytes.size(), false)) return false;
    }
    return true;
}

// Forces every line stored so far onto the storage device: the open day file's and those of the
// day files closed since the last time; false when any could not be written.
bool store_lines_for_good(ScanState& scan)
{
    const TextScanSetup& setup = *scan.setup;
    if (!flush_day_file(scan)) return false;
    if (scan.day_file != nullptr && !setup.sync_day_file(scan.day_file)) return false;
    for (auto it = scan.unsynced.begin(); it != scan.unsynced.end(); it = scan.unsynced.erase(it)) {
        if (scan.day_file != nullptr && *it == scan.day_name) continue;
        OutputFile* file = setup.open_day_file(setup.directory, *it);
        if (file == nullptr) return false;
        const bool synced = setup.sync_day_file(file);
        if (!setup.close_day_file(file) || !synced) return false;
    }
    return true;
}

// The bytes read whose lines are not stored: those held beside areas not read yet, and the first
// pass's from `walked` on (UINT64_MAX once that pass is over).
std::vector<std::pair<std::uint64_t, std::uint64_t>> unstored_bytes(const ScanState& scan, std::uint64_t walked)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& [pos, fragment] : scan.fragments)
        if (!fragment.bytes.empty()) ranges.emplace_back(pos, pos + fragment.bytes.size());
    if (walked != std::numeric_limits<std::uint64_t>::max())
        ranges.emplace_back(walked, std::numeric_limits<std::uint64_t>::max());
    return ranges;
}

// Hands the counts of the scan to the report, when one is kept.
void fill_report(const ScanState& scan, const CardReader& reader, const VolumeWindow& window)
{
    RunReport* report = scan.setup->report;
    if (report == nullptr) return;
    report->records_found = scan.found;
    report->records_in_range = scan.in_range;
    report->records_written = scan.written;
    report->crc_mismatches = scan.crc_mismatches;
    report->interrupted = window.interrupted;
    note_card_reading(*report, reader);
}

// The whole card, as unstored ranges: nothing this run read counts as stored.
std::vector<std::pair<std::uint64_t, std::uint64_t>> nothing_stored()
{
    return {{0, std::numeric_limits<std::uint64_t>::max()}};
}

// Ends a scan that failed to store a line: counts what could be read for the report. The image's
// last mapfile calls nothing of this run read, since what was stored since the last one is not known.
int fail_scan(const ScanState& scan, CardReader& reader, const VolumeWindow& window)
{
    if (CardImage* image = reader.hooks.image; image != nullptr) {
        image->store_records = nullptr;
        image->unstored = nothing_stored();
    }
    finish_card_reading(reader);
    fill_report(scan, reader, window);
    return text_scan_failed;
}

}  // namespace

bool bytes_hold_range(const unsigned char* bytes, std::size_t size, const DayRange& days)
{
    for (std::size_t at = 0; at + lead_in_length + remainder_length <= size; ++at) {
        if (bytes[at] != '2' || bytes[at + 1] != '0') continue;
        const unsigned char* remainder = bytes + at + lead_in_length;
        if (!candidate_bytes::is_plain_record_line(remainder)) continue;
        char date_text[9] = "20";
        std::memcpy(date_text + 2, remainder, 6);
        date_text[8] = '\0';
        const std::int32_t day = day_number(date_text);
        if (day != 0 && day >= days.first && day <= days.last) return true;
    }
    return false;
}

int scan_text_card(CardVolume& volume, DayRange days, const TextScanSetup& setup)
{
    say("Scanning card...\n");
    ScanState scan;
    scan.setup = &setup;
    scan.days = days;
    scan.verify_crc = setup.check_crc || (setup.count_crc_mismatches && setup.report != nullptr);
    bool positioned = false;
    CardReader reader = start_card_reader(volume, 0, positioned);
    reader.hooks = setup.reader_hooks;
    reader.hooks.holds_range = [days](const std::uint8_t* sector, std::size_t size) {
        return bytes_hold_range(sector, size, days);
    };
    // The samples for the range take no block, and the scan looks for a stop only between blocks.
    reader.hooks.stop_asked = setup.interrupted;
    if (setup.report != nullptr) start_record_places(*setup.report, reader.length_known, reader.length);
    ProgressLine plain_progress;
    scan.progress = setup.progress != nullptr ? setup.progress : &plain_progress;
    scan.reader = &reader;
    VolumeWindow window;
    // Made after the window, so that it ends first: a block still being read goes into the window's buffers.
    ReadAhead ahead(reader);
    window.reader = &ahead;
    window.block_size = std::max<std::size_t>(setup.block_size, 1);
    // A read that follows a short one starts up to a candidate's span past the block start.
    for (IoBuffer& buffer : window.buffers) buffer = make_card_buffer(tail_room + window.block_size + tail_room);
    window.bytes = reinterpret_cast<unsigned char*>(window.buffers[0].data());
    window.other = reinterpret_cast<unsigned char*>(window.buffers[1].data());
    window.interrupt_check = setup.interrupted;
    // The image's mapfile calls bytes read only once the lines in them are stored for good.
    CardImage* image = reader.hooks.image;
    bool first_pass_over = false;
    const auto walked = [&] {
        return first_pass_over ? std::numeric_limits<std::uint64_t>::max() : offset_in_volume(window, window.begin);
    };
    // The hook uses this scan's state: it goes with it, also when the scan fails.
    const std::unique_ptr<CardImage, void (*)(CardImage*)> unhook(image, [](CardImage* hooked) {
        if (hooked != nullptr) hooked->store_records = nullptr;
    });
    if (image != nullptr) {
        scan.syncing = true;
        image->store_records = [&](std::uint64_t pos, std::uint64_t size) {
            if (!store_lines_for_good(scan)) {
                scan.store_failed = true;
                return false;
            }
            image->unstored = unstored_bytes(scan, std::min(walked(), scan.head_start));
            if (size != 0) image->unstored.emplace_back(pos, pos + size);
            return true;
        };
    }

    for (;;) {
        // Stopped while a candidate was completed: the rest of what was read is left.
        if (window.interrupted && window.end != window.begin) break;
        if (window.left_open) {
            window.left_open = false;
            hold_head(scan, window);
            continue;
        }
        if (make_available(window, 1) == 0) {
            end_segment(scan, window);
            if (!window.volume_ended) {
                start_next_segment(scan, window);
                continue;
            }
            // This iteration's single read meets the end of the volume.
            show_progress(scan, scan.counted_bytes);
            scan.counted_bytes += 1;
            break;
        }
        // The candidates that lie wholly in the window first, then one iteration at a time up to the next
        // candidate, which may need the next block.
        if (walk_window(scan, window) == Step::failed) return fail_scan(scan, reader, window);
        if (!skip_to_lead_in(scan, window)) continue;
        const Step step = scan_candidate(scan, window);
        if (step == Step::failed) return fail_scan(scan, reader, window);
        if (step == Step::segment_ended) {
            end_segment(scan, window);
            if (window.volume_ended) break;
            start_next_segment(scan, window);
        }
    }
    // The areas the first pass could not read, read again now, and walked joined with what was held.
    stop_read_ahead(ahead);
    const std::uint64_t first_pass_walked = window.interrupted ? walked() : std::numeric_limits<std::uint64_t>::max();
    first_pass_over = true;
    // A read given up on at a stop, or a stop while the card was sampled, ended the first pass as Ctrl-C does.
    if (reader.stopped) window.interrupted = true;
    if (!window.interrupted) progress_settle(*scan.progress, reader, scan.counted_bytes);
    if (!window.interrupted && later_passes_due(reader)) {
        IoBuffer later = make_card_buffer(std::max<std::size_t>(window.block_size, later_block));
        auto* bytes = reinterpret_cast<unsigned char*>(later.data());
        for (;;) {
            if (setup.interrupted && setup.interrupted()) {
                window.interrupted = true;
                break;
            }
            progress_later(*scan.progress, reader);
            const LaterPiece piece = read_later(reader, bytes, later.size);
            if (piece.done) {
                progress_settle(*scan.progress, reader, scan.counted_bytes);
                break;
            }
            if (piece.bytes != 0 && !walk_later_piece(scan, reader, piece.pos, bytes, piece.bytes)) return fail_scan(scan, reader, window);
        }
    }
    // A read given up on when a stop was asked for ends the scan as the stop does.
    if (reader.stopped) window.interrupted = true;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unstored;
    if (image != nullptr) image->store_records = nullptr;
    if (image != nullptr && (window.interrupted || reader.gone)) {
        // A run that goes on from the image reads what is held again, and finds its lines whole.
        unstored = unstored_bytes(scan, first_pass_walked);
        scan.fragments.clear();
    } else if (!walk_held_fragments(scan)) {
        return fail_scan(scan, reader, window);
    }
    // The last mapfile calls read only what the lines of are on the storage device.
    if (image != nullptr && !store_lines_for_good(scan)) {
        scan.store_failed = true;
        unstored = nothing_stored();
    }
    if (image != nullptr) image->unstored = std::move(unstored);
    finish_card_reading(reader);

    const bool closed = close_day_file(scan) && !scan.store_failed;
    fill_report(scan, reader, window);
    if (!closed) {
        say("Cannot write output file.\n");
        return text_scan_failed;
    }
    // A card that no longer answers ends the scan as an interrupt does.
    if (window.interrupted || reader.gone) say_terminated();
    say("\n");
    report_unreadable_sectors(reader);
    if (setup.check_crc) say("%lld lines with a wrong checksum dropped.\n", static_cast<long long>(scan.crc_mismatches));
    if (setup.signs != nullptr) {
        setup.signs->records = scan.found;
        setup.signs->in_range = scan.in_range;
        setup.signs->first_day = scan.earliest_day;
        setup.signs->last_day = scan.latest_day;
        setup.signs->other_kind = window.binary_seen;
        setup.signs->whole = !window.interrupted && !reader.gone;
    }
    return reader.skipped_sectors == 0 && !window.interrupted && !reader.gone ? text_scan_complete
                                                                             : text_scan_incomplete;
}
