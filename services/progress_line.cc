#include "services/progress_line.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "services/card_reader.h"
#include "services/console.h"
#include "services/range_first.h"
#include "services/reading_map.h"
#include "services/rescue_map.h"

namespace {

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
// The rate is measured over about this many milliseconds back...
constexpr std::int64_t rate_window = 5000;
// ...and only once the scan has run this long, so that the first block's burst does not make a figure.
constexpr std::int64_t rate_minimum = 500;

// "h:mm:ss", or "m:ss" below an hour.
std::string clock_text(std::uint64_t seconds)
{
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", seconds / 3600, static_cast<unsigned>(seconds / 60 % 60),
                      static_cast<unsigned>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
    }
    return text;
}

// "12.3 MB/s", in whole mebibytes from 100 on.
std::string rate_text(double rate)
{
    char text[32];
    const double per_second = rate / static_cast<double>(mebibyte);
    std::snprintf(text, sizeof text, per_second < 99.95 ? "%.1f MB/s" : "%.0f MB/s", per_second);
    return text;
}

// "37 unreadable sectors", or "37 unreadable" where the line is short of room.
std::string unreadable_text(std::int64_t sectors, bool short_form)
{
    char text[48];
    std::snprintf(text, sizeof text, short_form ? "%" PRId64 " unreadable" : "%" PRId64 " unreadable %s", sectors,
                  sectors == 1 ? "sector" : "sectors");
    return text;
}

// What a later pass reads again, as the line names it.
const char* later_pass_name(int pass)
{
    switch (pass) {
    case 2:
        return "Skipped areas";
    case 3:
        return "Edges of failed areas";
    default:
        return "Sector by sector";
    }
}

// The parts of the line, joined by two spaces, the last ones shortened where they do not fit.
std::string join_parts(const std::vector<std::string>& parts)
{
    std::string line;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!line.empty()) line += "  ";
        line += part;
    }
    return line;
}

// The sectors that could not be read so far: failed areas of every pass, and those the mapfile does not list.
std::int64_t unreadable_so_far(const CardReader& reader)
{
    std::uint64_t bytes = 0;
    std::int64_t sectors = 0;
    visit_unread_areas(reader, [&](std::uint64_t pos, std::uint64_t size, AreaState state) {
        // Sectors not tried for good count whole, also where the run read their first bytes.
        if (state == AreaState::unlisted || state == AreaState::image_lost) {
            const std::uint64_t from = pos - pos % card_sector_size;
            sectors += static_cast<std::int64_t>((pos + size - from + card_sector_size - 1) / card_sector_size);
        } else if (state != AreaState::untried) {
            bytes += size;
        }
    });
    return sectors + static_cast<std::int64_t>((bytes + card_sector_size - 1) / card_sector_size);
}

// The bytes the later passes have still to try: every area left but those found bad alone.
std::uint64_t later_bytes_left(const CardReader& reader)
{
    std::uint64_t bytes = 0;
    visit_unread_areas(reader, [&bytes](std::uint64_t, std::uint64_t size, AreaState state) {
        if (state != AreaState::bad && state != AreaState::unlisted && state != AreaState::image_lost) bytes += size;
    });
    return bytes;
}

// Adds a sample of `position` at `now` to the ring, the oldest giving way when it is full.
void add_sample(ProgressLine& line, std::int64_t now, std::uint64_t position)
{
    if (line.count == line.samples.size()) {
        line.first = (line.first + 1) % line.samples.size();
        --line.count;
    }
    line.samples[(line.first + line.count) % line.samples.size()] = ProgressSample{now, position};
    ++line.count;
}

// The rate from the oldest sample of the last seconds to `position` at `now`; false when there is too little to tell.
bool measure_rate(const ProgressLine& line, std::int64_t now, std::uint64_t position, double& rate)
{
    // The oldest sample inside the window, or the newest of all when every one is older.
    const ProgressSample* from = nullptr;
    for (std::size_t i = 0; i < line.count; ++i) {
        const ProgressSample& sample = line.samples[(line.first + i) % line.samples.size()];
        from = &sample;
        if (now - sample.milliseconds <= rate_window) break;
    }
    if (from == nullptr || now - from->milliseconds < rate_minimum || position < from->position) return false;
    rate = static_cast<double>(position - from->position) * 1000.0 / static_cast<double>(now - from->milliseconds);
    return true;
}

// The bytes of the scan's first `passed` bytes that were not read from the card: stepped over or failed,
// or read by an earlier run; the rate counts only what was read.
std::uint64_t not_read_before(const CardReader& reader, std::uint64_t passed)
{
    const std::uint64_t from = reader.start;
    const std::uint64_t until = reader.start + passed;
    const auto overlap = [from, until](std::uint64_t begin, std::uint64_t end) {
        return std::min(end, until) > std::max(begin, from) ? std::min(end, until) - std::max(begin, from) : 0;
    };
    std::uint64_t bytes = 0;
    visit_unread_areas(reader, [&](std::uint64_t pos, std::uint64_t size, AreaState state) {
        if (pos < until && state != AreaState::unlisted && state != AreaState::image_lost)
            bytes += overlap(pos, pos + size);
    });
    if (reader.hooks.done != nullptr) {
        for (const auto& [pos, area] : reader.hooks.done->spans) {
            if (pos >= until) break;
            if (area.status == '+') bytes += overlap(pos, pos + area.size);
        }
    }
    return std::min(bytes, passed);
}

// What a later pass reads again, as the lines that start and end it name it.
const char* later_pass_task(int pass)
{
    switch (pass) {
    case 2:
        return "the areas the first pass skipped";
    case 3:
        return "the edges of the failed areas";
    default:
        return "the failed sectors one by one";
    }
}

// "m:ss" of the milliseconds from `since` to `now`.
std::string elapsed_text(std::int64_t since, std::int64_t now)
{
    return clock_text(static_cast<std::uint64_t>(std::max<std::int64_t>(now - since, 0) / 1000));
}

// Says, where the line tells them, that the later pass last seen ends at `now`.
void tell_pass_end(ProgressLine& line, const CardReader& reader, std::int64_t now)
{
    if (!line.tell || line.pass_shown == 0 || !line.pass_told) return;
    char text[160];
    std::snprintf(text, sizeof text, "Read again %s in %s; %" PRIu64 " sectors left, %" PRId64 " failed reads so far.\n",
                  later_pass_task(line.pass_shown), elapsed_text(line.pass_started, now).c_str(),
                  (later_bytes_left(reader) + card_sector_size - 1) / card_sector_size, reader.failed_reads);
    line.tell(text);
}

// Follows the reader into a later pass at `now`: when it is another than the one last seen, that one ends
// and this one starts, as the tell lines say.
void follow_pass(ProgressLine& line, const CardReader& reader, std::int64_t now)
{
    if (reader.later_pass == line.pass_shown) return;
    tell_pass_end(line, reader, now);
    line.pass_shown = reader.later_pass;
    line.pass_started = now;
    // A pass that finds nothing left to it, the one before having read it all, is not told of.
    line.pass_told = later_bytes_left(reader) != 0;
    if (!line.tell || !line.pass_told) return;
    char text[160];
    std::snprintf(text, sizeof text, "Reading again %s: %" PRIu64 " sectors to try.\n", later_pass_task(reader.later_pass),
                  (later_bytes_left(reader) + card_sector_size - 1) / card_sector_size);
    line.tell(text);
}

// The figures of the reader now, the first pass at `position`.
ProgressFigures take_figures(ProgressLine& line, const CardReader& reader, std::int64_t now)
{
    if (reader.good_reads != line.good_reads_seen) {
        line.good_reads_seen = reader.good_reads;
        line.good_read_known = true;
        line.last_good_read = now;
    }
    ProgressFigures figures;
    figures.position = line.position;
    figures.total_known = reader.length_known && reader.length >= reader.start;
    figures.total = figures.total_known ? reader.length - reader.start : 0;
    figures.unreadable = unreadable_so_far(reader);
    if (line.later) {
        follow_pass(line, reader, now);
        figures.later_pass = reader.later_pass;
        figures.left = later_bytes_left(reader);
        figures.pass_seconds = (now - line.pass_started) / 1000;
        figures.last_read_known = line.good_read_known;
        figures.since_last_read = (now - line.last_good_read) / 1000;
        figures.errors = reader.failed_reads;
        return figures;
    }
    figures.range_first = reading_range_first(reader) && reader.range_done_at < 0;
    if (figures.range_first) figures.range_left = range_first_left(reader);
    if (figures.range_first && !line.range_told && line.tell) {
        line.range_told = true;
        std::uint64_t bytes = 0;
        for (const RangeStretch& stretch : reader.range_stretches) bytes += stretch.bytes;
        char text[160];
        std::snprintf(text, sizeof text, "Reading first where the records of the range lie: %.1f MB of the card.\n",
                      static_cast<double>(bytes) / (1 << 20));
        line.tell(text);
    }
    // A read that hung says nothing of the card's pace: the rate starts again from here.
    if (line.hung) {
        line.count = 0;
        line.hung = false;
    }
    figures.rate_known = measure_rate(line, now, line.position - not_read_before(reader, line.position), figures.rate);
    return figures;
}

// Draws the line of the reader's figures at `now`.
void draw_now(ProgressLine& line, const CardReader& reader, std::int64_t now)
{
    const ProgressFigures figures = take_figures(line, reader, now);
    if (!line.later) add_sample(line, now, line.position - not_read_before(reader, line.position));
    line.draw(format_progress(figures));
    line.shown = figures;
    line.drawn = true;
    line.last_drawn = now;
}

// Draws the line when the last drawing is old enough.
void draw_when_due(ProgressLine& line, const CardReader& reader)
{
    const std::int64_t now = line.clock->now();
    if (line.drawn && now - line.last_drawn < line.interval) return;
    draw_now(line, reader, now);
}

// Adds the first pass's pace to `parts`: the rate, and the time left for `rest` bytes when `rest_known`; or, while a
// read does not return, how long it has waited, as no rate and no time left can be told then.
void add_pace_parts(std::vector<std::string>& parts, const ProgressFigures& figures, bool rest_known, std::uint64_t rest)
{
    if (figures.waiting > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "waiting for the card: %" PRId64 " s", figures.waiting);
        parts.emplace_back(text);
        return;
    }
    parts.push_back(figures.rate_known ? rate_text(figures.rate) : std::string());
    if (rest_known && figures.rate_known && figures.rate > 0) {
        const auto seconds = static_cast<std::uint64_t>(static_cast<double>(rest) / figures.rate + 0.5);
        parts.push_back(clock_text(seconds) + " left");
    }
}

}  // namespace

std::string format_progress(const ProgressFigures& figures, std::size_t width)
{
    char text[96];
    std::vector<std::string> parts;
    std::size_t unreadable_at = 0;
    std::size_t left_at = 0;
    std::string left_short;
    if (figures.later_pass != 0) {
        const std::uint64_t sectors = (figures.left + card_sector_size - 1) / card_sector_size;
        std::snprintf(text, sizeof text, "%s: %" PRIu64 " sectors left", later_pass_name(figures.later_pass), sectors);
        left_at = parts.size();
        parts.emplace_back(text);
        std::snprintf(text, sizeof text, "%s: %" PRIu64 " left", later_pass_name(figures.later_pass), sectors);
        left_short = text;
        parts.push_back("pass " + clock_text(static_cast<std::uint64_t>(figures.pass_seconds)));
        if (figures.last_read_known)
            parts.push_back("last read " + clock_text(static_cast<std::uint64_t>(figures.since_last_read)) + " ago");
        std::snprintf(text, sizeof text, "%" PRId64 " %s", figures.errors, figures.errors == 1 ? "error" : "errors");
        parts.emplace_back(text);
    } else if (figures.range_first) {
        std::snprintf(text, sizeof text, "range first: %.1f MB left", static_cast<double>(figures.range_left) / (1 << 20));
        parts.emplace_back(text);
        add_pace_parts(parts, figures, true, figures.range_left);
    } else {
        const std::uint64_t shown =
            (figures.total_known ? std::min(figures.position, figures.total) : figures.position) >> 20;
        if (figures.total_known) {
            std::snprintf(text, sizeof text, "%" PRIu64 " / %" PRIu64 " MB", shown, figures.total >> 20);
            parts.emplace_back(text);
            const std::uint64_t percent =
                figures.total == 0 ? 100 : std::min<std::uint64_t>(figures.position, figures.total) * 100 / figures.total;
            std::snprintf(text, sizeof text, "%3" PRIu64 "%%", percent);
            parts.emplace_back(text);
        } else {
            std::snprintf(text, sizeof text, "%" PRIu64 " MB", shown);
            parts.emplace_back(text);
        }
        add_pace_parts(parts, figures, figures.total_known,
                       figures.total > figures.position ? figures.total - figures.position : 0);
    }
    unreadable_at = parts.size();
    parts.push_back(unreadable_text(figures.unreadable, false));
    std::string line = join_parts(parts);
    if (line.size() > width) {
        parts[unreadable_at] = unreadable_text(figures.unreadable, true);
        line = join_parts(parts);
    }
    // A later pass's own figures come first: the unreadable count, which its errors tell too, gives way.
    if (line.size() > width && figures.later_pass != 0) {
        parts.pop_back();
        line = join_parts(parts);
        if (line.size() > width) {
            parts[left_at] = left_short;
            line = join_parts(parts);
        }
    }
    // Figures beyond any card's can only be cut: the line never wraps.
    if (line.size() > width) line.resize(width);
    return line;
}

ProgressLine make_progress_line(bool terminal, Clock& clock, std::function<void(const std::string&)> draw)
{
    ProgressLine line;
    line.terminal = terminal;
    line.clock = &clock;
    line.draw = std::move(draw);
    if (terminal) add_sample(line, clock.now(), 0);
    return line;
}

ProgressLine console_progress_line()
{
    ProgressLine line =
        make_progress_line(platform::stdout_is_terminal(), platform::steady_millisecond_clock(), say_status_line);
    if (line.terminal) line.tell = [](const std::string& text) { say("%s", text.c_str()); };
    return line;
}

void progress_step(ProgressLine& line, const CardReader& reader, std::uint64_t bytes, int figure)
{
    if (!line.terminal) {
        say("%d MBytes\r", figure);
        return;
    }
    line.position = bytes;
    draw_when_due(line, reader);
}

void progress_later(ProgressLine& line, const CardReader& reader)
{
    if (!line.terminal) return;
    line.later = true;
    // Every pass is told of, however soon the next one follows.
    follow_pass(line, reader, line.clock->now());
    draw_when_due(line, reader);
}

void progress_waiting(ProgressLine& line, std::int64_t waited)
{
    if (!line.terminal || waited < 1000) return;
    line.hung = true;
    const std::int64_t seconds = waited / 1000;
    if (line.drawn && line.shown.waiting == seconds) return;
    const std::int64_t now = line.clock->now();
    ProgressFigures figures = line.shown;
    figures.waiting = seconds;
    if (figures.later_pass != 0) {
        figures.pass_seconds = (now - line.pass_started) / 1000;
        figures.since_last_read = (now - line.last_good_read) / 1000;
    }
    line.draw(format_progress(figures));
    line.shown = figures;
    line.drawn = true;
    line.last_drawn = now;
}

void progress_settle(ProgressLine& line, const CardReader& reader, std::uint64_t bytes)
{
    if (!line.terminal || !line.drawn) return;
    if (!line.later) line.position = bytes;
    const std::int64_t now = line.clock->now();
    draw_now(line, reader, now);
    // The later passes are over: the last one seen ends here.
    if (line.later) {
        tell_pass_end(line, reader, now);
        line.pass_shown = 0;
    }
}
