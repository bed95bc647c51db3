// Reading the card on a thread of its own, so that a read that does not return does not
// hold up the end of a run: the thread that asks for a read waits for it, but not past a
// stop. A read given up on this way may still write into its buffer whenever the device
// lets it return, so the buffers of card reads come from make_card_buffer, which keeps
// them for the rest of the process once a read was given up on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/platform.h"
#include "services/plain_read.h"
#include "services/io_buffer.h"

// How long the reading thread looks for the next call, and a caller for its result, before it sleeps:
// reads from the page cache take tens of microseconds, and waking a sleeping thread can cost as much.
constexpr std::chrono::microseconds card_watch_spin_time{100};

// Says whether to stop waiting for a call of the card that has been waited for `waited`.
using StopCheck = std::function<bool(std::chrono::milliseconds waited)>;

// Returns `volume` wrapped so that each of its calls is made on a thread of its own while the
// caller waits, looking at `stop_requested` every few milliseconds; once it holds, the call in
// progress and every later one fail at once, and the volume says it was abandoned. A call that
// never returns leaves the wrapped volume and its thread to the end of the process.
std::unique_ptr<CardVolume> watch_card_volume(std::unique_ptr<CardVolume> volume, StopCheck stop_requested);

// Starts `read` on the reading thread of `volume` and returns at once, when `volume` comes from
// watch_card_volume and has no call in progress; false otherwise, and then nothing was started.
// `next_soon` says the caller will likely post its next call within a tenth of a millisecond,
// so that the reading thread looks for it before it sleeps.
bool start_plain_read(CardVolume& volume, const PlainRead& read, bool next_soon);

// Waits for the read that start_plain_read started and gives its results in `read`, with the
// nanoseconds it took; looks for them first when `soon`. A read given up on because a stop came
// while it did not return comes back failed, and the volume then says it was abandoned.
void finish_plain_read(CardVolume& volume, PlainRead& read, std::int64_t& nanoseconds, bool soon);

// True once a card read was given up on in this process.
bool card_read_abandoned();

// Allocates a page-aligned buffer of `size` bytes for card reads, which is kept, not freed,
// when a read was given up on; throws std::bad_alloc when it cannot.
IoBuffer make_card_buffer(std::size_t size);
