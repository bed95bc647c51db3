// Reading first where the records of the run's range lie, on a card that fails. A failing card
// may drop out, or the operator may have to leave with it, before the first pass has come to the
// range; the tool knows what it looks for, so it samples the part of the card not yet read (one
// sector at regular steps, each read once), marks the stretches around the samples that hold records
// of the range in the map of the run, and the first pass reads those, in card order, before anything
// else. What lies between them is left untried for the later passes, which read it as they read any
// area the first pass stepped over.
#pragma once

#include <cstdint>

#include "services/card_reader.h"

// The most samples taken of a card, and the least step between two: a card of any size is sampled in
// seconds, and a small one is not sampled more finely than its blocks are read.
constexpr std::uint64_t most_range_samples = 1024;
constexpr std::uint64_t least_sample_step = 64 * 1024;

// The widest gap, in sample steps, between two stretches of the range that are read as one.
constexpr std::uint64_t most_bridged_steps = 2;

// Returns the step between the samples of `bytes` of the card: whole device sectors of `sector` bytes,
// at least least_sample_step, such that at most most_range_samples fit in `bytes`.
std::uint64_t sample_step(std::uint64_t bytes, std::uint64_t sector);

// True when the reader can sample its range for the records and has not: it is asked to through its hooks,
// knows its length, is not going on from an earlier run, and still reads.
bool range_sampling_due(const CardReader& reader);

// Samples the reader's range from its position to its end and marks the stretches that hold records of the
// range for the first pass to read first; returns true when it sampled (the reader asks for it through its
// hooks, has not sampled before and knows its length), so that the first pass now reads only those stretches.
bool plan_range_first(CardReader& reader);

// True when the reader sampled its range and found records of it in stretches that leave some of the card out:
// its first pass reads only those stretches.
bool reading_range_first(const CardReader& reader);

// Returns the bytes from the reader's position up to the end of the stretch of the range it stands in;
// 0 when it stands outside every stretch still to read.
std::uint64_t range_first_span(const CardReader& reader);

// Moves the first pass from outside the stretches to the start of the next one, marking the bytes it steps
// over untried for the later passes; when none is left, marks the rest of the range so and ends the first
// pass. Returns the piece that tells the scan of the bytes stepped over.
CardPiece pass_to_next_stretch(CardReader& reader);

// Returns the bytes of the stretches of the range the first pass has still to read.
std::uint64_t range_first_left(const CardReader& reader);
