// A day file whose last line was cut short: a run ended in the middle of writing it (killed, a crash,
// a power cut). Appending straight after those bytes would join them to the next line, so they are
// cut off before a run appends to the file; the card still holds the record they are a copy of.
#pragma once

#include <cstdint>
#include <string>

// How many of the `after_last_line_end` bytes that follow a day file's last line feed belong to a line
// cut short. The scan writes whole record lines of 38 bytes, most of them ending in a line feed; one
// whose 36 bytes after "20" were followed by a NUL or the card's end has none, and is whole all the
// same. So whole 38-byte lines there are kept, and only the bytes past them are torn.
std::uint64_t torn_line_bytes(std::uint64_t after_last_line_end);

// Finds how many bytes at the end of the day file `name` in `dir` (empty: the current one), which is
// `length` bytes long, belong to a torn last line, into `torn`; false when the file cannot be read.
bool find_torn_line(const std::string& dir, const std::string& name, std::uint64_t length, std::uint64_t& torn);
