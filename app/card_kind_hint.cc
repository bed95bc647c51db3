#include "app/card_kind_hint.h"

#include "binarycard/card_record.h"
#include "services/card_watch.h"
#include "services/console.h"

namespace {

// How much of a card's start is looked at for record lines.
constexpr std::size_t text_look = 64 * 1024;
// A record line's characters before its line end.
constexpr std::size_t record_line_text = 36;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }

}  // namespace

bool holds_record_line(const unsigned char* data, std::size_t size)
{
    for (std::size_t at = 0; at + record_line_text + 1 < size; ++at) {
        if (data[at] != '2' || data[at + 1] != '0') continue;
        std::size_t i = 2;
        while (i < 14 && is_digit(data[at + i])) ++i;
        if (i < 14) continue;
        while (i < record_line_text && is_hex(data[at + i])) ++i;
        if (i == record_line_text && data[at + i] == '\r' && data[at + i + 1] == '\n') return true;
    }
    return false;
}

bool holds_binary_records(const std::uint8_t* sector)
{
    std::uint32_t time = 0;
    const int first = valid_record_length(sector, 0, time);
    return first != 0 && valid_record_length(sector, first, time) != 0;
}

void tell_other_card_kind(CardVolume& volume, bool binary_run, const std::string& identifier)
{
    if (!platform::stdout_is_terminal()) return;
    bool error = false;
    if (binary_run) {
        // Page-aligned, as reads past the cache want.
        const IoBuffer start = make_card_buffer(text_look);
        const std::size_t got = volume.read_alone(0, start.data(), start.size, error);
        if (holds_record_line(reinterpret_cast<const unsigned char*>(start.data()), got))
            say_on_terminal("The card holds record lines of a text-log card, not QelD records:\n"
                            "leave out the identifier '%s' to read them.\n", identifier.c_str());
        return;
    }
    const IoBuffer sector = make_card_buffer(sector_size);
    if (volume.read_alone(logging_data_start, sector.data(), sector.size, error) == sector.size &&
        holds_binary_records(reinterpret_cast<const std::uint8_t*>(sector.data())))
        say_on_terminal("The card holds QelD records from byte 0x20000 on, not record lines:\n"
                        "give the logger's four-character identifier after the dates to read them.\n");
}
