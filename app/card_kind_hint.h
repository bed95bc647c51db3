// What the first bytes of a card say of its kind, so that a run whose arguments name the
// other kind can tell the operator before the whole card is scanned for nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

// True when `size` bytes at `data` hold a record line of a text-log card: "20", twelve more
// digits, hexadecimal digits up to 36 characters in all, and a line end.
bool holds_record_line(const unsigned char* data, std::size_t size);

// True when the 512-byte `sector` starts with two valid card records of a binary card in a row.
bool holds_binary_records(const std::uint8_t* sector);

// On a terminal, reads the first bytes of `volume` that tell its kind and, when they name the other
// kind than `binary_run` says, prints what the card looks like and how to read it; `identifier` is
// the one given to a binary run. Prints nothing elsewhere, or when the bytes tell nothing.
void tell_other_card_kind(CardVolume& volume, bool binary_run, const std::string& identifier);
