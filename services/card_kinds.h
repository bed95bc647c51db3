// What a card's bytes show of its kind, and what a scan saw of the card beyond the records it
// stored: the terminal tells the operator from these when the arguments do not fit the card.
#pragma once

#include <cstddef>
#include <cstdint>

// True when `size` bytes at `data` hold a record line of a text-log card: "20", twelve more
// digits, hexadecimal digits up to 36 characters in all, and a line end.
bool holds_record_line(const unsigned char* data, std::size_t size);

// True when the 512-byte `sector` starts with `count` valid card records of a binary card in a row.
bool starts_with_binary_records(const std::uint8_t* sector, int count);

// True when the 512-byte `sector` starts with two valid card records of a binary card in a row.
bool holds_binary_records(const std::uint8_t* sector);

// True when a whole sector among the `size` bytes at `data`, read from volume offset `pos`, starts with
// three valid card records of a binary card in a row; only sectors from byte 0x20000 on, where a binary
// card's records are, count. Three rather than two, as a text-log card read whole passes millions of sectors.
bool binary_records_among(const unsigned char* data, std::uint64_t pos, std::size_t size);

// True when `byte` can start a sector of a text-log card's lines: a digit, an upper-case hexadecimal
// letter or a line end. Empty sectors (zeros, 0xFF) and most binary ones fail it at once.
inline bool may_start_text(std::uint8_t byte)
{
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'F') || byte == '\r' || byte == '\n';
}

// What a scan saw of the card: its records of the kind the run reads, and whether the other kind showed.
struct CardSigns {
    std::int64_t records = 0;   // records of the run's kind, of any date
    std::int64_t in_range = 0;  // ...of them, those of the range
    std::int32_t first_day = 0; // the days (YYYYMMDD) of the earliest and latest of them; 0 when none
    std::int32_t last_day = 0;
    bool other_kind = false;    // records of the other kind met: record lines on a binary run, QelD records on a text run
    bool whole = false;         // the scan read the card to its end: not stopped, and the card still answering
};
