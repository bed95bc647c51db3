#include "app/card_kind_hint.h"

#include <cstdio>

#include "binarycard/card_record.h"
#include "services/card_watch.h"
#include "services/console.h"

namespace {

// How much of a card's start is looked at for record lines.
constexpr std::size_t text_look = 64 * 1024;

// What a binary run says of a card of record lines, and how to read them.
std::string text_card_lines(const std::string& identifier)
{
    return "The card holds record lines of a text-log card, not QelD records:\n"
           "leave out the identifier '" + identifier + "' to read them.\n";
}

// What a text run says of a card of QelD records, and how to read them.
const char* const binary_card_lines = "The card holds QelD records from byte 0x20000 on, not record lines:\n"
                                      "give the logger's four-character identifier after the dates to read them.\n";

}  // namespace

bool tell_other_card_kind(CardVolume& volume, bool binary_run, const std::string& identifier)
{
    if (!platform::stdout_is_terminal()) return false;
    bool error = false;
    if (binary_run) {
        // Page-aligned, as reads past the cache want.
        const IoBuffer start = make_card_buffer(text_look);
        const std::size_t got = volume.read_alone(0, start.data(), start.size, error);
        if (!holds_record_line(reinterpret_cast<const unsigned char*>(start.data()), got)) return false;
        say_on_terminal("%s", text_card_lines(identifier).c_str());
        return true;
    }
    const IoBuffer sector = make_card_buffer(sector_size);
    if (volume.read_alone(logging_data_start, sector.data(), sector.size, error) != sector.size ||
        !holds_binary_records(reinterpret_cast<const std::uint8_t*>(sector.data())))
        return false;
    say_on_terminal("%s", binary_card_lines);
    return true;
}

std::string dates_outside_range(const char* records, std::int32_t first_day, std::int32_t last_day)
{
    char text[160];
    std::snprintf(text, sizeof text, "None of the card's %s lies in the range;\nthey are dated from %08d to %08d.\n",
                  records, static_cast<int>(first_day), static_cast<int>(last_day));
    return text;
}

std::string after_scan_lines(const CardSigns& signs, bool binary_run, bool told_before, const std::string& identifier)
{
    if (signs.in_range != 0) return {};
    // Lines of a text-log card that a binary run walks give a few records by chance, whose dates say nothing:
    // a card that showed lines is named for them alone.
    if (binary_run && (signs.other_kind || told_before)) return told_before ? std::string() : text_card_lines(identifier);
    // Only a card read to its end tells that none of its records lies in the range.
    if (signs.whole && signs.records != 0 && signs.first_day != 0)
        return dates_outside_range(binary_run ? "QelD records" : "record lines", signs.first_day, signs.last_day);
    if (!binary_run && signs.records == 0 && signs.other_kind && !told_before) return binary_card_lines;
    return {};
}

void tell_after_scan(const CardSigns& signs, bool binary_run, bool told_before, const std::string& identifier)
{
    if (!platform::stdout_is_terminal()) return;
    const std::string lines = after_scan_lines(signs, binary_run, told_before, identifier);
    if (!lines.empty()) say_on_terminal("%s", lines.c_str());
}
