/*
 * Builds one HTML page that describes a card-reading run from a RunReport and a RunPageFacts.
 * run_page_html writes a head with the inline style sheet and then four sections in a fixed order:
 * the run's facts, a chart of records per day, week or month, an SVG map of the card, and the
 * table of files written. The chart groups the report's days with bucket_size_for and bucket_days.
 * The map comes from card_map, which splits the card into equal cells and raises their states with
 * mark_cells. Helpers in the anonymous namespace format YYYYMMDD day numbers, sizes, durations and
 * stamps, and escape text for HTML. Each section is built by appending to a string and is returned
 * whole.
 */
#include "services/run_page.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "services/card_reader.h"
#include "services/local_time.h"
#include "services/range_days.h"

namespace {

// Indexed by month_of(day) - 1, so every day passed to the formatters below must have a month part
// from 1 to 12.
const char* const month_names[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Day numbers are YYYYMMDD integers, so plain decimal division splits them: dividing by 10000
// leaves the year, the middle two digits are the month, and the last two are the day of the month.
int year_of(std::int32_t day) { return day / 10000; }
int month_of(std::int32_t day) { return day / 100 % 100; }
int day_of_month(std::int32_t day) { return day % 100; }

// "5 March 2024".
std::string long_date(std::int32_t day)
{
    return std::to_string(day_of_month(day)) + " " + month_names[month_of(day) - 1] + " " +
           std::to_string(year_of(day));
}

// "2024-03-05".
std::string iso_date(std::int32_t day)
{
    // A four-digit year, two two-digit fields, two dashes and the terminator take 11 bytes, which
    // leaves room for a wider year.
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year_of(day), month_of(day), day_of_month(day));
    return text;
}

// The text `text` with the characters that HTML gives a meaning escaped.
std::string escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Both kinds of quote are escaped as well as angle brackets and ampersands, so the result
        // can go into attribute values such as data-name in files_section as well as into element
        // text.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string number(std::int64_t value) { return std::to_string(value); }

// "s" after a count other than one.
const char* plural(std::int64_t count) { return count == 1 ? "" : "s"; }

// "2 GiB (2147483648 bytes)": a size for people, with its exact bytes.
std::string size_text(std::uint64_t bytes)
{
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    // Below 1024 the page shows the exact count alone. Otherwise the value is divided until it
    // drops under 1024 or reaches TiB, so sizes of 1024 TiB and more stay in TiB. For example,
    // 3221225472 bytes becomes 3145728 KiB, then 3072 MiB, then 3.0 GiB, printed as "3.0 GiB
    // (3221225472 bytes)".
    if (bytes < 1024) return number(static_cast<std::int64_t>(bytes)) + " bytes";
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s (%" PRIu64 " bytes)", value, units[unit], bytes);
    return text;
}

// "1 h 02 min 03 s", "2 min 05 s" or "4.2 s".
std::string duration_text(double seconds)
{
    char text[64];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
        return text;
    }
    // Durations of a minute or more are rounded to whole seconds first. For example, 3723.4 s
    // rounds to 3723, which is 3723 / 3600 = 1 h, 3723 / 60 % 60 = 2 min and 3723 % 60 = 3 s.
    const long long whole = std::llround(seconds);
    if (whole < 3600)
        std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld h %02lld min %02lld s", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

// "2024-03-05 14:07:09" of the stamp "20240305140709"; a dash when there is none.
std::string stamp_text(const std::string& stamp)
{
    // Any length other than exactly 14, such as the empty stamp of a file without records, gives
    // an em dash entity. That entity is already HTML, so callers insert the result unescaped.
    if (stamp.size() != 14) return "&#8212;";
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + " " + stamp.substr(8, 2) +
           ":" + stamp.substr(10, 2) + ":" + stamp.substr(12, 2);
}

// "2024-03-05 14:07:09 +01:00" of a local time.
std::string moment_text(const LocalTime& time)
{
    // The text from iso_8601 is expected to hold the date in its first ten characters, a separator
    // at index 10 and the time up to index 19, followed by the zone offset. The separator becomes
    // a space and another space is put before the offset.
    std::string text = iso_8601(time);
    text[10] = ' ';
    return text.substr(0, 19) + " " + text.substr(19);
}

// "a, b and c".
std::string listed(const std::vector<std::string>& items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Items are joined with ", ", except that " and " goes before the last one. A single item
        // comes back as it is, and an empty list gives an empty string.
        if (i != 0) text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

// One month's days as "5, 6 and 17 March 2024", runs of three or more as "8&#8211;12".
std::string month_in_words(const std::vector<std::int32_t>& days)
{
    std::vector<std::string> items;
    // Each pass extends j over days that follow one another by next_day. A run of three or more
    // days (j - i >= 2) collapses to "first–last", while one or two days are listed singly. For
    // example, days 5, 6, 8, 9 and 10 give "5, 6 and 8–10".
    for (std::size_t i = 0; i < days.size();) {
        std::size_t j = i;
        while (j + 1 < days.size() && days[j + 1] == next_day(days[j])) ++j;
        if (j - i >= 2) {
            items.push_back(std::to_string(day_of_month(days[i])) + "&#8211;" + std::to_string(day_of_month(days[j])));
        } else {
            for (std::size_t k = i; k <= j; ++k) items.push_back(std::to_string(day_of_month(days[k])));
        }
        i = j + 1;
    }
    // The month and year come from the first day only, so `days` must be non-empty and lie within
    // one month, as days_in_words guarantees.
    return listed(items) + " " + month_names[month_of(days.front()) - 1] + " " + std::to_string(year_of(days.front()));
}

// The colour names of the cell states, as the style sheet and the legend use them.
const char* state_class(CellState state)
{
    switch (state) {
    case CellState::outside: return "outside";
    case CellState::read: return "read";
    case CellState::not_read: return "not-read";
    case CellState::unreadable: return "unreadable";
    }
    // Reached only for a value outside the four enumerators.
    return "read";
}

// Raises the state of the cells from `begin` to `end` (bytes) to at least `state`.
void mark_cells(std::vector<MapCell>& cells, std::uint64_t cell_size, std::uint64_t begin, std::uint64_t end,
                CellState state)
{
    // The byte range [begin, end) covers cells begin / cell_size through (end - 1) / cell_size,
    // and the last index is clamped to the final cell. std::max relies on the enum order outside <
    // read < not_read < unreadable, so a worse state is never lowered by a later call. For
    // example, with cell_size 1024, the range 1536 to 2048 touches only cell 1.
    if (cells.empty() || begin >= end) return;
    const std::size_t first = static_cast<std::size_t>(begin / cell_size);
    const std::size_t last = std::min<std::size_t>(static_cast<std::size_t>((end - 1) / cell_size), cells.size() - 1);
    for (std::size_t i = first; i <= last && i < cells.size(); ++i) cells[i].state = std::max(cells[i].state, state);
}

// Its class names match state_class and the legend keys. In print, tr:nth-of-type(n+42) hides
// every row from the 42nd table row on. The header row counts as the first, so the first 40 files
// stay, which matches printed_rows in files_section.
const char* const style_sheet = R"(
body { font-family: sans-serif; font-size: 11pt; color: #111; margin: 1.5em auto; max-width: 48em; }
h1 { font-size: 1.5em; margin: 0 0 .4em; }
h2 { font-size: 1.15em; margin: 1.2em 0 .4em; border-bottom: 1px solid #999; }
table { border-collapse: collapse; }
th, td { text-align: left; padding: .1em .6em .1em 0; vertical-align: top; }
table.files th, table.files td { border-bottom: 1px solid #ddd; padding-right: 1em; }
td.n, th.n { text-align: right; }
.failed { color: #b00020; font-weight: bold; }
.good { color: #1b5e20; font-weight: bold; }
svg { display: block; width: 100%; height: auto; }
.bar { fill: #1565c0; }
.unknown-bar { fill: #9e9e9e; }
.empty-mark { fill: #d32f2f; }
.axis { stroke: #555; stroke-width: 1; }
.label { font-size: 10px; fill: #333; }
.cell.read { fill: #66bb6a; }
.cell.unreadable { fill: #d32f2f; }
.cell.not-read { fill: #bdbdbd; }
.cell.outside { fill: #f5f5f5; stroke: #ccc; stroke-width: .5; }
.records { fill: #0d1b5e; }
.legend span.key { display: inline-block; width: .9em; height: .9em; border: 1px solid #888; vertical-align: -.1em; margin: 0 .3em 0 1em; }
.legend span.key:first-child { margin-left: 0; }
.key.read { background: #66bb6a; } .key.unreadable { background: #d32f2f; } .key.not-read { background: #bdbdbd; }
.key.outside { background: #f5f5f5; } .key.records { background: #0d1b5e; } .key.empty { background: #d32f2f; }
.key.bar { background: #1565c0; } .key.unknown { background: #9e9e9e; }
section { break-inside: avoid; page-break-inside: avoid; }
@page { size: A4; margin: 12mm; }
.print-only { display: none; }
@media print { body { margin: 0; max-width: none; font-size: 9.5pt; } h2 { margin-top: .8em; }
  tr.file:nth-of-type(n+42) { display: none; } .print-only { display: block; } }
)";

// The section on the run itself.
std::string run_section(const RunReport& report, const RunPageFacts& facts)
{
    std::string html = "<section id=\"run\">\n<h2>The run</h2>\n<table class=\"facts\">\n";
    // Values go in unescaped, so each caller escapes text taken from the report itself. The id
    // attributes give each value a fixed hook in the page.
    const auto row = [&html](const char* id, const char* name, const std::string& value) {
        html += std::string("<tr><th>") + name + "</th><td id=\"" + id + "\">" + value + "</td></tr>\n";
    };
    row("version", "Version", escaped(facts.version));
    std::string card = escaped(report.card_given);
    if (report.card_opened != report.card_given) card += " (opened as " + escaped(report.card_opened) + ")";
    row("card", "Card", card);
    row("card-size", "Size", report.bytes_total_known ? size_text(report.bytes_total) : "not known");
    std::string kind = report.card_kind == "binary" ? "binary records" : "text records";
    if (report.identifier_given) kind += ", logger " + escaped(report.identifier);
    row("card-kind", "Kind", kind);
    // When the report has days, the range is shown from its first and last day. Otherwise the raw
    // start and end texts are shown, escaped.
    row("range", "Range",
        report.days.empty() ? escaped(report.start_date + " to " + report.end_date)
                            : long_date(report.days.front().day) + " to " + long_date(report.days.back().day));
    row("started", "Started", moment_text(report.started));
    row("finished", "Finished", moment_text(report.finished));
    row("duration", "Duration", duration_text(report.seconds));
    // Collects every reason the run fell short. Each file whose write failed adds its own entry,
    // so that phrase can appear more than once in the list.
    std::vector<std::string> endings;
    if (report.interrupted) endings.push_back("stopped by the operator");
    if (report.card_lost)
        endings.push_back("the card stopped answering at byte " + number(static_cast<std::int64_t>(report.card_lost_at)));
    std::int64_t unreadable = 0;
    for (const SectorRun& run : report.unreadable_sectors) unreadable += run.count;
    if (unreadable != 0) endings.push_back(number(unreadable) + " unreadable sector" + plural(unreadable));
    for (const ReportFile& file : report.files)
        if (file.write_failed) endings.push_back("a file could not be written");
    std::string ended;
    // With no reason collected, the verdict rests on the exit code alone.
    if (endings.empty())
        ended = report.exit_code == 0 ? "<span class=\"good\">complete</span>" : "<span class=\"failed\">failed</span>";
    else
        ended = "<span class=\"failed\">" + listed(endings) + "</span>";
    row("ended", "How it ended", ended);
    row("exit-code", "Exit code", number(report.exit_code));
    row("output-dir", "Output directory",
        facts.output_dir.empty() ? std::string("the current directory") : escaped(facts.output_dir));
    html += "</table>\n</section>\n";
    return html;
}

// The title of the bar `bucket` grouped by `size`: its days and its figures.
std::string bucket_title(const DayBucket& bucket, BucketSize size)
{
    std::string title;
    if (size == BucketSize::day)
        title = long_date(bucket.first);
    else if (size == BucketSize::month)
        title = std::string(month_names[month_of(bucket.first) - 1]) + " " + std::to_string(year_of(bucket.first));
    else
        title = long_date(bucket.first) + " to " + long_date(bucket.last);
    title += ": " + number(bucket.records) + " record" + plural(bucket.records);
    if (bucket.empty_days != 0)
        title += size == BucketSize::day ? ", none"
                                         : ", " + number(bucket.empty_days) + " day" + plural(bucket.empty_days) +
                                               " without records";
    if (bucket.unknown_days != 0) title += ", " + number(bucket.unknown_days) + " day" +
                                           plural(bucket.unknown_days) + " not counted";
    return title;
}

// The section on the days of the range: a bar chart and the days without records in words.
std::string days_section(const RunReport& report)
{
    std::string html = "<section id=\"days\">\n<h2>The days of the range</h2>\n";
    // Each day is sorted three ways: its count unknown (no value), known to be zero, or positive,
    // which adds to the total.
    std::vector<std::int32_t> empty, unknown;
    std::int64_t total = 0;
    for (const ReportDay& day : report.days) {
        if (!day.records) unknown.push_back(day.day);
        else if (*day.records == 0) empty.push_back(day.day);
        else total += *day.records;
    }
    // The days that have records are the rest once the empty and unknown days are taken away.
    const std::int64_t with_records = static_cast<std::int64_t>(report.days.size() - empty.size() - unknown.size());
    html += "<p id=\"day-summary\"><span id=\"records-total\">" + number(total) + "</span> record" + plural(total) +
            " on <span id=\"days-with-records\">" + number(with_records) + "</span> of the <span id=\"days-total\">" +
            number(static_cast<std::int64_t>(report.days.size())) + "</span> day" +
            plural(static_cast<std::int64_t>(report.days.size())) + " of the range.</p>\n";
    const BucketSize size = bucket_size_for(report.days.size());
    const std::vector<DayBucket> buckets = bucket_days(report.days, size);
    // Starting at 1 keeps the divisor of the bar heights non-zero when no bucket has records.
    std::int64_t highest = 1;
    for (const DayBucket& bucket : buckets) highest = std::max(highest, bucket.records);
    // The chart: bars over a base line, a red mark below the line under every bar with a day without records.
    const double width = 760, left = 50, top = 10, height = 150, base = top + height;
    // The bars share 700 units (760 - 50 - 10). With 31 day buckets, for example, each slot is
    // about 22.6 units, and its bar takes 80% of that.
    const double slot = buckets.empty() ? 0 : (width - left - 10) / static_cast<double>(buckets.size());
    char buffer[512];
    // A height of base + 34, that is 194 units, leaves room under the base line for the marks and
    // for the date labels at base + 30.
    std::snprintf(buffer, sizeof buffer,
                  "<svg id=\"day-chart\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-label=\"Records per %s\">\n",
                  width, base + 34, size == BucketSize::day ? "day" : size == BucketSize::week ? "week" : "month");
    html += buffer;
    std::snprintf(buffer, sizeof buffer,
                  "<line class=\"axis\" x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\"/>\n"
                  "<text class=\"label\" x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%" PRId64 "</text>\n"
                  "<text class=\"label\" x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">0</text>\n",
                  left, base, width - 10, base, left - 4, top + 8, highest, left - 4, base);
    html += buffer;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        const DayBucket& bucket = buckets[i];
        const double x = left + slot * static_cast<double>(i);
        const double bar_width = std::max(slot * 0.8, 0.5);
        // The bar height is proportional to the highest bucket, with at least 1 unit drawn. For
        // example, 1 record against a highest of 200 gives 0.75, which is drawn as 1.
        const double bar_height = height * static_cast<double>(bucket.records) / static_cast<double>(highest);
        html += "<g class=\"bucket\" data-first=\"" + iso_date(bucket.first) + "\" data-last=\"" +
                iso_date(bucket.last) + "\" data-records=\"" + number(bucket.records) + "\" data-empty-days=\"" +
                number(bucket.empty_days) + "\" data-unknown-days=\"" + number(bucket.unknown_days) + "\"><title>" +
                bucket_title(bucket, size) + "</title>";
        if (bucket.records > 0) {
            std::snprintf(buffer, sizeof buffer, "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>",
                          x, base - std::max(bar_height, 1.0), bar_width, std::max(bar_height, 1.0));
            html += buffer;
        }
        // Marks for unknown days sit just below the line at base + 2. The empty-day mark moves
        // down to base + 10 when both marks are present, so the two stack rather than overlap.
        if (bucket.unknown_days != 0) {
            std::snprintf(buffer, sizeof buffer,
                          "<rect class=\"unknown-bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>", x,
                          base + 2, bar_width, 6.0);
            html += buffer;
        }
        if (bucket.empty_days != 0) {
            std::snprintf(buffer, sizeof buffer,
                          "<rect class=\"empty-mark\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>", x,
                          base + (bucket.unknown_days != 0 ? 10 : 2), bar_width, 6.0);
            html += buffer;
        }
        html += "</g>\n";
    }
    // The first and last day under the chart.
    if (!buckets.empty()) {
        std::snprintf(buffer, sizeof buffer,
                      "<text class=\"label\" x=\"%.0f\" y=\"%.0f\">%s</text>\n"
                      "<text class=\"label\" x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%s</text>\n",
                      left, base + 30, long_date(buckets.front().first).c_str(), width - 10, base + 30,
                      long_date(buckets.back().last).c_str());
        html += buffer;
    }
    // The legend's wording follows the grouping, and the key for days not counted appears only
    // when there are such days.
    html += "</svg>\n<p class=\"legend\"><span class=\"key bar\"></span>records " +
            std::string(size == BucketSize::day ? "of the day" : size == BucketSize::week ? "of seven days" : "of the month") +
            "<span class=\"key empty\"></span>" +
            (size == BucketSize::day ? "a day without records" : "days without records among them") +
            (unknown.empty() ? "" : "<span class=\"key unknown\"></span>days not counted") + "</p>\n";
    if (empty.empty())
        html += "<p id=\"empty-days\" data-count=\"0\">Every day of the range has records.</p>\n";
    else
        html += "<p id=\"empty-days\" data-count=\"" + number(static_cast<std::int64_t>(empty.size())) +
                "\">No records on " + number(static_cast<std::int64_t>(empty.size())) + " day" +
                plural(static_cast<std::int64_t>(empty.size())) + " of the range: " + days_in_words(empty) + ".</p>\n";
    if (!unknown.empty())
        html += "<p id=\"unknown-days\" data-count=\"" + number(static_cast<std::int64_t>(unknown.size())) +
                "\">Not counted, as their day files were left unsorted: " + days_in_words(unknown) + ".</p>\n";
    html += "</section>\n";
    return html;
}

// The section with the map of the card.
std::string card_section(const RunReport& report)
{
    std::string html = "<section id=\"card\">\n<h2>The card</h2>\n";
    // At most 1024 cells, drawn in 64 columns, make at most 16 rows of 12-unit pitch.
    const std::vector<MapCell> cells = card_map(report, 1024);
    if (cells.empty()) return html + "<p>The card's size is not known and nothing of it was read.</p>\n</section>\n";
    constexpr int columns = 64;
    constexpr double pitch = 12, side = 11;
    const std::size_t rows = (cells.size() + columns - 1) / columns;
    // Starting at 1 keeps log1p(most) above zero, so the shading division below never divides by
    // zero.
    std::int64_t most = 1;
    for (const MapCell& cell : cells) most = std::max(most, cell.records);
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "<svg id=\"card-map\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-label=\"Map of the card\">\n",
                  columns * pitch, static_cast<double>(rows) * pitch);
    html += buffer;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const MapCell& cell = cells[i];
        const double x = static_cast<double>(i % columns) * pitch, y = static_cast<double>(i / columns) * pitch;
        std::snprintf(buffer, sizeof buffer,
                      "<g data-begin=\"%" PRIu64 "\" data-end=\"%" PRIu64 "\" data-state=\"%s\" data-records=\"%" PRId64
                      "\"><rect class=\"cell %s\" x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"/>",
                      cell.begin, cell.end, state_class(cell.state), cell.records, state_class(cell.state), x, y, side,
                      side);
        html += buffer;
        if (cell.records > 0) {
            // Shaded in four steps on a logarithmic scale of the most records in one cell.
            const double share = std::log1p(static_cast<double>(cell.records)) / std::log1p(static_cast<double>(most));
            const int step = std::clamp(static_cast<int>(std::ceil(share * 4)), 1, 4);
            const double inner = 1.5 + step * 1.25;
            std::snprintf(buffer, sizeof buffer, "<rect class=\"records\" x=\"%.2f\" y=\"%.2f\" width=\"%.0f\" height=\"%.0f\"/>",
                          x + (side - inner) / 2, y + (side - inner) / 2, inner, inner);
            html += buffer;
        }
        html += "</g>\n";
    }
    // The first cell gives the common size, because card_map clips only the last cell to the
    // card's length.
    const std::uint64_t cell_size = cells.front().end - cells.front().begin;
    html += "</svg>\n<p class=\"legend\"><span class=\"key read\"></span>read<span class=\"key unreadable\"></span>"
            "unreadable sectors<span class=\"key not-read\"></span>not read, as the run stopped"
            "<span class=\"key outside\"></span>not scanned for records<span class=\"key records\"></span>"
            "records of the range found there (the larger, the more; at most " +
            number(most) + " in one cell)</p>\n";
    html += "<p id=\"cell-size\" data-bytes=\"" + number(static_cast<std::int64_t>(cell_size)) + "\">Each of the " +
            number(static_cast<std::int64_t>(cells.size())) + " cells covers " + size_text(cell_size) + ", " +
            number(static_cast<std::int64_t>(cell_size / card_sector_size)) + " sector" +
            plural(static_cast<std::int64_t>(cell_size / card_sector_size)) +
            " of 512 bytes, from the card's first byte on, row by row.</p>\n";
    html += "</section>\n";
    return html;
}

// The section listing the files written.
std::string files_section(const RunReport& report)
{
    std::string html = "<section id=\"files\">\n<h2>The files</h2>\n";
    if (report.files.empty()) return html + "<p>No file was written.</p>\n</section>\n";
    // The column of lines after the sort appears only when at least one file is a day file.
    bool day_files = false;
    for (const ReportFile& file : report.files) day_files = day_files || file.day_file;
    html += "<table class=\"files\">\n<tr><th>File</th><th class=\"n\">Records written</th>";
    if (day_files) html += "<th class=\"n\">Lines after the sort</th>";
    html += "<th>First record</th><th>Last record</th><th></th></tr>\n";
    // However many files a run writes, the page stays small: those after the first few hundred are summed up.
    constexpr std::size_t most_rows = 500;
    for (std::size_t i = 0; i < report.files.size() && i < most_rows; ++i) {
        const ReportFile& file = report.files[i];
        html += "<tr class=\"file\" data-name=\"" + escaped(file.name) + "\" data-records=\"" + number(file.records) +
                "\"><td>" + escaped(file.name) + "</td><td class=\"n\">" + number(file.records) + "</td>";
        if (day_files)
            html += "<td class=\"n\">" + (file.lines_after_sort ? number(*file.lines_after_sort) : "&#8212;") + "</td>";
        html += "<td>" + stamp_text(file.first_record) + "</td><td>" + stamp_text(file.last_record) + "</td><td>";
        // Only one status is shown per file, in this order of precedence: a write failure, then a
        // sort failure, then a day file left unsorted.
        if (file.write_failed) html += "<span class=\"failed\">a write failed</span>";
        else if (file.sort_failed) html += "<span class=\"failed\">sort failed: it kept its old content</span>";
        else if (file.day_file && !file.lines_after_sort) html += "<span class=\"failed\">not sorted</span>";
        html += "</td></tr>\n";
    }
    html += "</table>\n";
    // On paper the first forty files keep the page to two sheets; the screen shows them all.
    constexpr std::size_t printed_rows = 40;
    // This note is hidden on screen. It appears in print along with the CSS rule that hides rows
    // past the fortieth file.
    if (report.files.size() > printed_rows)
        html += "<p class=\"print-only\">The printout shows the first " + number(printed_rows) + " of the " +
                number(static_cast<std::int64_t>(report.files.size())) + " files; the page on the screen and the report list them all.</p>\n";
    // Files past the first 500 are folded into one line with their summed records, which is
    // flagged when any of them failed a write or a sort.
    if (report.files.size() > most_rows) {
        std::int64_t records = 0;
        bool failed = false;
        for (std::size_t i = most_rows; i < report.files.size(); ++i) {
            records += report.files[i].records;
            failed = failed || report.files[i].write_failed || report.files[i].sort_failed;
        }
        const std::int64_t more = static_cast<std::int64_t>(report.files.size() - most_rows);
        html += "<p id=\"more-files\" data-files=\"" + number(more) + "\" data-records=\"" + number(records) +
                "\">And " + number(more) + " more file" + plural(more) + " with " + number(records) + " record" +
                plural(records) + " written" + (failed ? ", <span class=\"failed\">some of them failed</span>" : "") +
                "; the report lists them all.</p>\n";
    }
    html += "</section>\n";
    return html;
}

}  // namespace

BucketSize bucket_size_for(std::size_t days)
{
    // Up to 62 days get a bar each. Up to 700 days are grouped by week, which gives at most 100
    // bars. Longer ranges are grouped by calendar month.
    if (days <= 62) return BucketSize::day;
    if (days <= 700) return BucketSize::week;
    return BucketSize::month;
}

std::vector<DayBucket> bucket_days(const std::vector<ReportDay>& days, BucketSize size)
{
    std::vector<DayBucket> buckets;
    for (std::size_t i = 0; i < days.size(); ++i) {
        const ReportDay& day = days[i];
        // A new bucket opens at the first day and, depending on the grouping, at every day, at
        // every seventh index counted from the range's first day (not at calendar weeks), or when
        // the day's YYYYMM differs from the current bucket's. For example, 14 days grouped by week
        // give buckets at indices 0 and 7.
        const bool starts = buckets.empty() || size == BucketSize::day || (size == BucketSize::week && i % 7 == 0) ||
                            (size == BucketSize::month && day.day / 100 != buckets.back().first / 100);
        if (starts) buckets.push_back(DayBucket{day.day, day.day});
        DayBucket& bucket = buckets.back();
        bucket.last = day.day;
        // Uses the same three-way split as days_section: an unknown count, zero records, or
        // records added to the bucket.
        if (!day.records) ++bucket.unknown_days;
        else if (*day.records == 0) ++bucket.empty_days;
        else bucket.records += *day.records;
    }
    return buckets;
}

std::string days_in_words(const std::vector<std::int32_t>& days)
{
    std::vector<std::string> months;
    for (std::size_t i = 0; i < days.size();) {
        std::size_t j = i;
        while (j < days.size() && days[j] / 100 == days[i] / 100) ++j;
        months.push_back(month_in_words(std::vector<std::int32_t>(days.begin() + static_cast<std::ptrdiff_t>(i),
                                                                  days.begin() + static_cast<std::ptrdiff_t>(j))));
        i = j;
    }
    std::string text;
    for (std::size_t i = 0; i < months.size(); ++i) text += (i == 0 ? "" : "; ") + months[i];
    return text;
}

std::vector<MapCell> card_map(const RunReport& report, std::size_t most_cells)
{
    std::vector<MapCell> cells;
    // The map covers the card's size when that is known and the bytes scanned otherwise. A length
    // of zero gives no cells.
    const std::uint64_t length = report.bytes_total_known ? report.bytes_total : report.bytes_scanned;
    if (length == 0 || most_cells == 0) return cells;
    // Each cell is a whole number of record-place steps, so each count in record_places falls in
    // exactly one cell. For example, a card of 2^33 bytes has place_shift 22 and a step of 4 MiB,
    // so 2048 steps; with 1024 cells at most, cell_size is 2 steps (8 MiB), giving 1024 cells.
    const std::uint64_t step = std::uint64_t{1} << report.place_shift;
    const std::uint64_t steps = (length + step - 1) / step;
    const std::uint64_t cell_size = (steps + most_cells - 1) / most_cells * step;
    const std::size_t count = static_cast<std::size_t>((length + cell_size - 1) / cell_size);
    // Every cell starts as read, and the last one is clipped at the length.
    for (std::size_t i = 0; i < count; ++i)
        cells.push_back(MapCell{i * cell_size, std::min<std::uint64_t>((i + 1) * cell_size, length), CellState::read, 0});
    // Cells wholly outside the bytes the scan looks at hold no records of its.
    const std::uint64_t scan_end = std::min(report.scan_end.value_or(length), length);
    // scan_end defaults to the length and never exceeds it. Cells wholly before scan_start or from
    // scan_end on are marked outside.
    for (MapCell& cell : cells)
        if (cell.end <= report.scan_start || cell.begin >= scan_end) cell.state = CellState::outside;
    // What the run did not get to: sectors it never tried alone, and all after where the reading ended.
    for (const SectorRun& run : report.untried_sectors)
        mark_cells(cells, cell_size, run.offset, run.offset + static_cast<std::uint64_t>(run.count) * card_sector_size,
                   CellState::not_read);
    // Reading reached bytes_scanned, or less if the card stopped answering earlier. Taking the
    // maximum with scan_start keeps the not-read stretch inside the scanned bytes.
    std::uint64_t reached = report.card_lost ? std::min(report.card_lost_at, report.bytes_scanned) : report.bytes_scanned;
    reached = std::max(reached, report.scan_start);
    mark_cells(cells, cell_size, reached, scan_end, CellState::not_read);
    // Unreadable sectors are marked last, though mark_cells would keep them as the worst state in
    // any order.
    for (const SectorRun& run : report.unreadable_sectors)
        mark_cells(cells, cell_size, run.offset, run.offset + static_cast<std::uint64_t>(run.count) * card_sector_size,
                   CellState::unreadable);
    // Record place i starts at byte i * step, so it belongs to cell i * step / cell_size. Any
    // place past the last cell is dropped.
    for (std::size_t i = 0; i < report.record_places.size(); ++i) {
        const std::size_t cell = static_cast<std::size_t>(i * step / cell_size);
        if (cell < cells.size()) cells[cell].records += report.record_places[i];
    }
    return cells;
}

std::string run_page_html(const RunReport& report, const RunPageFacts& facts)
{
    std::string title = "RecoverQelSD: " + report.card_given;
    // The card name is escaped when it goes into the head and the heading.
    if (!report.days.empty()) title += ", " + long_date(report.days.front().day) + " to " + long_date(report.days.back().day);
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                       escaped(title) + "</title>\n<style>" + style_sheet + "</style>\n</head>\n<body>\n<h1>" +
                       escaped(title) + "</h1>\n";
    // The sections follow one another in this order, each closing its own section element.
    html += run_section(report, facts);
    html += days_section(report);
    html += card_section(report);
    html += files_section(report);
    html += "</body>\n</html>\n";
    return html;
}
