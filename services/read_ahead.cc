#include "services/read_ahead.h"

#include <chrono>

#include "services/card_watch.h"

namespace {

// True when `nanoseconds` are likely over before a thread that looks for them stops looking.
bool within_spin_time(double nanoseconds)
{
    return nanoseconds < static_cast<double>(std::chrono::nanoseconds(card_watch_spin_time).count());
}

// Nanoseconds from `start` to now.
std::int64_t nanoseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Adds `sample` to the running `average`, which follows the last few blocks.
void note_time(double& average, std::int64_t sample)
{
    average = average == 0 ? static_cast<double>(sample) : average + (static_cast<double>(sample) - average) / 8;
}

// True when reading ahead saves more than handing the block over through the reading thread costs:
// when a read takes longer than that thread spins for its next job (a card at its own pace, however
// little the walk of a block takes), or when walking a block takes at least a quarter of reading one
// (a card in the page cache, whose reads are quick).
bool worth_reading_ahead(const ReadAhead& ahead)
{
    return ahead.always || !within_spin_time(ahead.read_nanoseconds) ||
           ahead.walk_nanoseconds * 4 >= ahead.read_nanoseconds;
}

// Waits until the read in flight is made and hands it back; false when none was in flight.
bool take_job(ReadAhead& ahead, PlainRead& job, std::int64_t& nanoseconds)
{
    if (!ahead.in_flight) return false;
    ahead.in_flight = false;
    finish_plain_read(*ahead.reader->volume, ahead.job, nanoseconds, within_spin_time(ahead.read_nanoseconds));
    job = ahead.job;
    return true;
}

}  // namespace

ReadAhead::~ReadAhead() { stop_read_ahead(*this); }

CardPiece read_card_ahead(ReadAhead& ahead, void* buffer, std::size_t size)
{
    if (ahead.handed) note_time(ahead.walk_nanoseconds, nanoseconds_since(ahead.handed_at));
    CardPiece piece;
    PlainRead job;
    std::int64_t job_nanoseconds = 0;
    const bool taken = take_job(ahead, job, job_nanoseconds);
    if (taken && job.buffer == buffer && job.asked == size) {
        note_time(ahead.read_nanoseconds, job_nanoseconds);
        piece = take_plain_read(*ahead.reader, job);
    } else {
        // Read for another place: the bytes are dropped, and the volume's position is no longer the reader's.
        if (taken) ahead.reader->reposition = true;
        const auto start = std::chrono::steady_clock::now();
        piece = read_card(*ahead.reader, buffer, size);
        note_time(ahead.read_nanoseconds, nanoseconds_since(start));
    }
    ahead.handed = true;
    ahead.handed_at = std::chrono::steady_clock::now();
    return piece;
}

bool read_ahead(ReadAhead& ahead, void* buffer, std::size_t size)
{
    if (ahead.in_flight || !worth_reading_ahead(ahead)) return false;
    if (!plan_plain_read(*ahead.reader, buffer, size, ahead.job)) return false;
    // When the caller walks a block quickly, the reading thread looks for the next read before it sleeps.
    if (!start_plain_read(*ahead.reader->volume, ahead.job, within_spin_time(ahead.walk_nanoseconds))) return false;
    ahead.in_flight = true;
    return true;
}

void stop_read_ahead(ReadAhead& ahead)
{
    PlainRead dropped;
    std::int64_t nanoseconds = 0;
    if (take_job(ahead, dropped, nanoseconds)) ahead.reader->reposition = true;
}
