// Reading the card on a thread of its own, so that a read that does not return does not
// hold up the end of a run: the thread that asks for a read waits for it, but not past a
// stop. A read given up on this way may still write into its buffer whenever the device
// lets it return, so the buffers of card reads come from make_card_buffer, which keeps
// them for the rest of the process once a read was given up on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/platform.h"
#include "services/io_buffer.h"

// Returns `volume` wrapped so that each of its calls is made on a thread of its own while the
// caller waits, looking at `stop_requested` every few milliseconds; once it holds, the call in
// progress and every later one fail at once, and the volume says it was abandoned. A call that
// never returns leaves the wrapped volume and its thread to the end of the process.
std::unique_ptr<CardVolume> watch_card_volume(std::unique_ptr<CardVolume> volume,
                                              std::function<bool()> stop_requested);

// True once a card read was given up on in this process.
bool card_read_abandoned();

// Allocates a page-aligned buffer of `size` bytes for card reads, which is kept, not freed,
// when a read was given up on; throws std::bad_alloc when it cannot.
IoBuffer make_card_buffer(std::size_t size);
