// The one way the program speaks to the operator.
#pragma once

#include <string>

// Prints a printf-style message on standard output, flushed at once so that the
// operator sees it as it happens, wherever the output goes.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);

// Prints "Processing terminated" for a stop asked by the operator, on a line of its own below the
// progress or status line, ending in a carriage return as they do.
void say_terminated();

// Prints `text` as the status line of a terminal, over the one shown before: padded with spaces over what is
// left of that one, and ended with "\r". The next message clears it first, unless that message starts a new line.
void say_status_line(const std::string& text);
