// What the first bytes of a card say of its kind, so that a run whose arguments name the
// other kind can tell the operator before the whole card is scanned for nothing; and what a
// scan that stored nothing of the range saw of the card, told after it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "services/card_kinds.h"

// On a terminal, reads the first bytes of `volume` that tell its kind and, when they name the other
// kind than `binary_run` says, prints what the card looks like and how to read it; `identifier` is
// the one given to a binary run. Prints nothing elsewhere, or when the bytes tell nothing; true when it printed.
bool tell_other_card_kind(CardVolume& volume, bool binary_run, const std::string& identifier);

// The line that names the days from `first_day` to `last_day` (YYYYMMDD) that the card's `records`
// ("record lines", "QelD records") span, when none of them lies in the range.
std::string dates_outside_range(const char* records, std::int32_t first_day, std::int32_t last_day);

// What a terminal adds after a scan of a `binary_run` that stored nothing of the range, from what the
// scan saw (`signs`): the other kind of card when the scan met it, unless tell_other_card_kind said so
// before the scan (`told_before`); else, for a scan that read the whole card, the days its records
// span. `identifier` is the one given to a binary run. Empty when the range held records, or when
// there is nothing to tell.
std::string after_scan_lines(const CardSigns& signs, bool binary_run, bool told_before, const std::string& identifier);

// Prints after_scan_lines() on a terminal; nothing elsewhere.
void tell_after_scan(const CardSigns& signs, bool binary_run, bool told_before, const std::string& identifier);
