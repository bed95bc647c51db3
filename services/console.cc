#include "services/console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace {

// The width of the status line on the terminal, the cursor at its start; 0 when none is shown. It belongs to the
// one console of the process, as the cursor does.
std::size_t status_width = 0;

// Blanks the status line before a message that would write over part of it; one that starts a new line keeps it.
void leave_status_line(const char* text)
{
    if (status_width == 0) return;
    if (text[0] != '\n') {
        const std::string blank = std::string(status_width, ' ') + "\r";
        platform::write_stdout(blank.data(), blank.size(), false);
    }
    status_width = 0;
}

}  // namespace

namespace {

// Formats the message and prints it, as say() does.
void say_list(const char* format, std::va_list args)
{
    char small[512];
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length < 0) {
        va_end(again);
        return;
    }
    const char* text = small;
    std::vector<char> large;
    if (static_cast<std::size_t>(length) >= sizeof small) {
        large.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        text = large.data();
    }
    va_end(again);
    leave_status_line(text);
    // Flushed at once, so that a console, a log file or a pipe shows each message as it happens.
    platform::write_stdout(text, static_cast<std::size_t>(length), true);
}

}  // namespace

void say(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    say_list(format, args);
    va_end(args);
}

void say_on_terminal(const char* format, ...)
{
    if (!platform::stdout_is_terminal()) return;
    std::va_list args;
    va_start(args, format);
    say_list(format, args);
    va_end(args);
}

void say_terminated()
{
    // On a terminal the line is ended, so that nothing printed after it is drawn over it.
    say(platform::stdout_is_terminal() ? "\nProcessing terminated\n" : "\nProcessing terminated\r");
}

void say_status_line(const std::string& text)
{
    std::string line = text;
    if (line.size() < status_width) line.append(status_width - line.size(), ' ');
    line += '\r';
    platform::write_stdout(line.data(), line.size(), true);
    status_width = text.size();
}
