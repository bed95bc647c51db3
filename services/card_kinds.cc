#include "services/card_kinds.h"

#include <algorithm>
#include <cstring>

#include "binarycard/card_record.h"

namespace {

// A record line's characters before its line end.
constexpr std::size_t record_line_text = 36;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }

// True when the 38 bytes at `at` are a record line.
bool is_record_line(const unsigned char* at)
{
    if (at[0] != '2' || at[1] != '0') return false;
    std::size_t i = 2;
    while (i < 14 && is_digit(at[i])) ++i;
    if (i < 14) return false;
    while (i < record_line_text && is_hex(at[i])) ++i;
    return i == record_line_text && at[i] == '\r' && at[i + 1] == '\n';
}

}  // namespace

bool holds_record_line(const unsigned char* data, std::size_t size)
{
    // Every line ends in '\n', which the library finds many bytes at a time: only the bytes before
    // each one are looked at, so that a sector of anything else costs little.
    const unsigned char* const end = data + size;
    for (const unsigned char* from = data + record_line_text + 1; from < end;) {
        const auto* line_end = static_cast<const unsigned char*>(std::memchr(from, '\n', end - from));
        if (line_end == nullptr) return false;
        if (is_record_line(line_end - record_line_text - 1)) return true;
        from = line_end + 1;
    }
    return false;
}

bool starts_with_binary_records(const std::uint8_t* sector, int count)
{
    std::uint32_t time = 0;
    int offset = 0;
    for (int i = 0; i < count; ++i) {
        const int length = valid_record_length(sector, offset, time);
        if (length == 0) return false;
        offset += length;
    }
    return true;
}

bool holds_binary_records(const std::uint8_t* sector) { return starts_with_binary_records(sector, 2); }

bool binary_records_among(const unsigned char* data, std::uint64_t pos, std::size_t size)
{
    const std::uint64_t from = std::max<std::uint64_t>(pos, logging_data_start);
    const std::uint64_t first = (from + sector_size - 1) / sector_size * sector_size;
    for (std::uint64_t at = first; at + sector_size <= pos + size; at += sector_size) {
        const auto* sector = reinterpret_cast<const std::uint8_t*>(data + (at - pos));
        // The length byte of a record, 1 to 40, turns most sectors of text or of nothing away at once.
        if (sector[4] - 1u < 40u && starts_with_binary_records(sector, 3)) return true;
    }
    return false;
}
