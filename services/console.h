// The one way the program speaks to the operator.
#pragma once

#include <string>

// Prints a printf-style message on standard output, flushed at once so that the
// operator sees it as it happens, wherever the output goes.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);

// Prints a printf-style message as say() does, but only when standard output is a terminal: what helps the
// operator at the console, where a run whose output is kept in a file or a pipe prints the same as ever.
[[gnu::format(printf, 1, 2)]] void say_on_terminal(const char* format, ...);

// Prints "Processing terminated" for a stop asked by the operator, on a line of its own below the
// progress or status line: ending in a carriage return as they do, or on a terminal in a line end, so
// that no line drawn after it covers it.
void say_terminated();

// Prints `text` as the status line of a terminal, over the one shown before: padded with spaces over what is
// left of that one, and ended with "\r". The next message clears it first, unless that message starts a new line.
void say_status_line(const std::string& text);
