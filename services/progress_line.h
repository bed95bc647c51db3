// The progress line of a scan. Into a file or a pipe it is the plain "N MBytes\r" figure of
// whole mebibytes passed; on a terminal it is one line, redrawn a few times a second, with the
// position in the whole, the rate, the time left and the sectors that could not be read, and
// during the later passes what is being read again and how much of it is left.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

struct CardReader;

// The widest line drawn: one column less than a classic console, so that it never wraps there.
constexpr std::size_t progress_line_width = 79;

// What one drawing of the terminal line tells.
struct ProgressFigures {
    std::uint64_t position = 0;   // bytes of the scan's range passed
    bool total_known = false;
    std::uint64_t total = 0;      // bytes of the scan's range
    bool rate_known = false;
    double rate = 0;              // bytes per second over the last seconds
    std::int64_t unreadable = 0;  // sectors found unreadable so far
    int later_pass = 0;           // 0 in the first pass; else the later pass under way, 2 to 4
    std::uint64_t left = 0;       // in a later pass: bytes it and the passes after it have still to try
    std::int64_t pass_seconds = 0;      // in a later pass: how long it has run
    bool last_read_known = false;       // in a later pass: a read gave sectors in this run...
    std::int64_t since_last_read = 0;   // ...this many seconds ago
    std::int64_t errors = 0;            // in a later pass: reads that failed so far, in every pass
    std::int64_t waiting = 0;           // seconds a read of the card has not returned; 0 below one second
    bool range_first = false;           // the first pass reads the stretches where the range's records lie...
    std::uint64_t range_left = 0;       // ...and has this many bytes of them still to read
};

// Returns the terminal line for `figures`: at most `width` characters, no line end.
std::string format_progress(const ProgressFigures& figures, std::size_t width = progress_line_width);

// One position of the scan at one time, for the rate.
struct ProgressSample {
    std::int64_t milliseconds = 0;
    std::uint64_t position = 0;
};

// The progress line of one scan. Create it fresh for each scan.
struct ProgressLine {
    bool terminal = false;                         // the rich line; else the plain figures
    Clock* clock = nullptr;                        // a steady clock in milliseconds
    std::function<void(const std::string&)> draw;  // shows a terminal line over the one before
    std::int64_t interval = 250;                   // milliseconds at least between two drawings
    bool drawn = false;                            // a terminal line is shown
    std::int64_t last_drawn = 0;                   // ...drawn at this time
    bool later = false;                            // the later passes are under way
    std::uint64_t position = 0;                    // the first pass's bytes passed, as last told
    // Lines of their own that say when each later pass starts and ends; none when not set.
    std::function<void(const std::string&)> tell;
    int pass_shown = 0;                            // the later pass last seen, 0 before the first
    std::int64_t pass_started = 0;                 // ...and when it was first seen
    bool pass_told = false;                        // ...and whether its start was told, having something to read
    std::int64_t good_reads_seen = 0;              // the reader's good reads when last looked at...
    bool good_read_known = false;                  // ...of which there was one...
    std::int64_t last_good_read = 0;               // ...when last seen to grow
    ProgressFigures shown{};                       // the figures of the last drawing, for redrawing while a read hangs
    bool hung = false;                             // a read was waited for a second or more since the last drawing
    bool range_told = false;                       // the line that tells of reading the range first was printed
    // The positions of the last seconds, oldest first from `first`, a ring of `count`.
    std::array<ProgressSample, 32> samples{};
    std::size_t first = 0;
    std::size_t count = 0;
};

// Makes a progress line that starts now by `clock` (milliseconds): the rich one when `terminal`, drawn through `draw`.
ProgressLine make_progress_line(bool terminal, Clock& clock, std::function<void(const std::string&)> draw);

// Makes the progress line of the console: rich when standard output is a terminal, else the plain figures.
ProgressLine console_progress_line();

// Tells that the first pass has passed `bytes` of the reader's range and that their whole mebibytes have grown
// to `figure`: prints that figure, or redraws the terminal line when it is due. Called once for each figure.
void progress_step(ProgressLine& line, const CardReader& reader, std::uint64_t bytes, int figure);

// Tells that a later pass is about to make a read: redraws the terminal line when it is due.
void progress_later(ProgressLine& line, const CardReader& reader);

// Tells that a read of the card has not returned for `waited` milliseconds (called every few milliseconds
// while it waits, on the thread that waits): from a second on, redraws the terminal line once a second
// with the seconds waited, the last figures otherwise kept; the rate is then measured afresh from the
// next drawing on, not from the hang.
void progress_waiting(ProgressLine& line, std::int64_t waited);

// Draws the terminal line once more with the reader's last figures, when one is shown: at the end of a pass,
// which the pacing may otherwise leave behind. `bytes` is what the first pass has passed.
void progress_settle(ProgressLine& line, const CardReader& reader, std::uint64_t bytes);
